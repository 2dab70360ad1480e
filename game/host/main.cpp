#include <csignal>

#include "velt.h"

int main(int argc, char** argv)
{
    // TARVE gone mid-game must show as a failure, not as a silent death.
    signal(SIGPIPE, SIG_IGN);

    GameOptions options;
    char wrong[VELT_OPTIONS_ERROR_SIZE];
    bool read = parse_options(argc, argv, options, wrong, sizeof wrong);
    if (!read || options.help) {
        if (!read) say("VELT: %s", wrong);
        print_usage();
        return read ? 0 : 1;
    }
    std::string error;
    Net net;
    if (!connect_net(options.net_address, net, error)) {
        say("VELT: %s", error.c_str());
        return 1;
    }
    return play(net, options);
}
