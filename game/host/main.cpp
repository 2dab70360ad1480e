#include <csignal>

#include "velt.h"

int main(int argc, char** argv)
{
    // TARVE gone mid-game must show as a failure, not as a silent death.
    signal(SIGPIPE, SIG_IGN);

    GameOptions options;
    std::string error = parse_options(argc, argv, options);
    if (!error.empty() || options.help) {
        if (!error.empty()) say("VELT: %s", error.c_str());
        print_usage();
        return error.empty() ? 0 : 1;
    }
    Net net;
    if (!connect_net(options.net_address, net, error)) {
        say("VELT: %s", error.c_str());
        return 1;
    }
    return play(net, options);
}
