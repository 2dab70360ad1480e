// The emulated Hayes modem on-line: each input first dials this target's own
// loopback listener and waits for CONNECT; then its bytes are what the
// computer sends and what the far end sends, with pauses that make (or break)
// the "+++" escape's guard times, DTR drops and the far end hanging up. The
// modem must never hand over more than asked, must pass the far end's bytes
// on unchanged while on-line, and must reach nobody but the loopback peer: a
// ':' from the input becomes ';', so no dial string names a HOST:PORT (ATDL
// redials the loopback peer, which is taken like the first call).
//
// Input bytes: 0xFF two seconds of silence; 0xFE one second; 0xFD a twentieth
// of a second; 0xFC DTR dropped and raised; 0xFB the far end hangs up; 0xFA
// the next byte N, then N bytes that the far end sends; any other byte is
// sent by the computer, 1 ms after the one before.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fuzz_support.h"
#include "platform/host/lines/line.h"
#include "platform/host/lines/modem_line.h"

namespace {

constexpr uint64_t MS = 1'000'000;

uint64_t clock_ns;
uint64_t fuzz_clock() { return clock_ns; }

int listener = -1;
uint16_t listener_port;

void listen_once()
{
    if (listener >= 0) return;
    listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    FUZZ_CHECK(listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(listener, 8) == 0 &&
               getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    listener_port = ntohs(address.sin_port);
}

// The far end: the newest call taken, what it received thrown away.
struct FarEnd {
    int fd = -1;
    void take_calls()
    {
        for (int call; (call = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            if (fd >= 0) close(fd);
            fd = call;
        }
    }
    void drain()
    {
        char buffer[4096];
        while (fd >= 0 && recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }
    void hang_up()
    {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ~FarEnd() { hang_up(); }
};

// What the modem hands the computer, at most max at a time.
std::string take(host::Line& modem)
{
    std::string got;
    host::LineByte out[64];
    size_t n;
    while ((n = modem.receive(out, 64)) > 0) {
        FUZZ_CHECK(n <= 64);
        for (size_t i = 0; i < n; i++) {
            FUZZ_CHECK(out[i].condition == 0);
            got += char(out[i].byte);
        }
    }
    return got;
}

void send_text(host::Line& modem, const char* text)
{
    for (const char* c = text; *c; c++) {
        clock_ns += MS;
        modem.send(uint8_t(*c));
    }
}

void pass(host::Line& modem, FarEnd& far, uint64_t ns)
{
    clock_ns += ns;
    modem.poll(clock_ns);
    far.take_calls();
    far.drain();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    listen_once();
    clock_ns = 1'000'000'000;
    std::unique_ptr<host::Line> modem(host::make_modem_line_with_clock("", fuzz_clock));
    FUZZ_CHECK(modem != nullptr);
    FarEnd far;
    modem->set_control(true, true);

    std::string dial = "ATDT127.0.0.1:" + std::to_string(listener_port) + "\r";
    send_text(*modem, dial.c_str());
    std::string said;
    for (int i = 0; i < 200 && said.find("CONNECT") == std::string::npos; i++) {
        pass(*modem, far, 5 * MS);
        said += take(*modem);
    }
    FUZZ_CHECK(said.find("CONNECT") != std::string::npos);
    FUZZ_CHECK(far.fd >= 0);

    bool online = true;  // until the computer sends anything that could end it
    std::string from_far, to_computer;  // while on-line
    for (size_t i = 0; i < size; i++) {
        uint8_t byte = data[i];
        if (byte == 0xFF || byte == 0xFE || byte == 0xFD) {
            pass(*modem, far, byte == 0xFF ? 2000 * MS : byte == 0xFE ? 1000 * MS : 50 * MS);
        } else if (byte == 0xFC) {
            online = false;
            modem->set_control(false, true);
            modem->set_control(true, true);
        } else if (byte == 0xFB) {
            online = false;
            far.hang_up();
        } else if (byte == 0xFA) {
            size_t n = i + 1 < size ? data[++i] : 0;
            if (n > size - i - 1) n = size - i - 1;
            // The modem may have hung up (ATH, DTR): then the far end's
            // bytes go nowhere.
            if (far.fd >= 0 && n > 0 && send(far.fd, data + i + 1, n, MSG_NOSIGNAL) == ssize_t(n) && online) {
                from_far.append(reinterpret_cast<const char*>(data + i + 1), n);
                // While nothing could have ended the call, the far end's
                // bytes reach the computer as they were sent, all of them.
                for (int tries = 0; tries < 2000 && to_computer.size() < from_far.size(); tries++) {
                    clock_ns += MS;
                    to_computer += take(*modem);
                    if (to_computer.size() < from_far.size()) usleep(100);
                }
                FUZZ_CHECK(to_computer == from_far);
            }
            i += n;
        } else {
            // '+' and pauses can end the on-line state; so can anything
            // after it. Only the far end's bytes before the first such byte
            // are held to the exact check.
            if (byte == '+') online = false;
            clock_ns += MS;
            modem->send(byte == ':' ? ';' : byte);
        }
        FUZZ_CHECK(modem->send_ready() || !online);
        // No listener: no call comes in, so the phone never rings.
        FUZZ_CHECK(!modem->signals().ri);
        std::string got = take(*modem);
        if (online) to_computer += got;
        far.take_calls();
        far.drain();
    }
    return 0;
}
