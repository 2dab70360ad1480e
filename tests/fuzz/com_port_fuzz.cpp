// One end of a serial port over Telnet reading whatever the far end sends:
// its role, and whether the UART's settings change halfway, chosen by the
// first byte. The commands it hears are parsed by their sizes, so what it
// keeps of a server's settings is always a setting it could have granted;
// what it says back is bounded by what it read (at most one answer for each
// command), what it hands on as data is never more than it read, and its
// report fits any buffer.
#include <string>

#include "fuzz_support.h"
#include "platform/host/lines/com_port.h"

namespace {

using host::ComPortEnd;

struct End : ComPortEnd::Owner {
    std::string data, sent;
    void port_data(const uint8_t* b, size_t n) override { data.append(reinterpret_cast<const char*>(b), n); }
    void port_send(const uint8_t* b, size_t n) override { sent.append(reinterpret_cast<const char*>(b), n); }
    void port_event(const char* what) override { FUZZ_CHECK(what[0] != '\0'); }
};

void change_settings(ComPortEnd& port, uint8_t choice)
{
    port.set_speed(choice & 2 ? 115200 : 2400);
    port.set_format(host::LineFormat{uint8_t(5 + (choice >> 2 & 3)), host::LineParity(choice % 5), 4});
    port.set_control(choice & 16, choice & 32);
    port.set_break(choice & 64);
    port.purge(true, choice & 128);
    port.set_modem_state(choice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    data++, size--;

    host::ComPortCommand c;
    if (host::parse_com_port(data, size, &c) && c.code % host::com_port::SERVER != host::com_port::SET_BAUDRATE)
        FUZZ_CHECK(c.value <= 0xFF);

    End far;
    bool server = choice & 1;
    ComPortEnd port(server ? ComPortEnd::Role::server : ComPortEnd::Role::client, far);
    port.start();
    const size_t asked = far.sent.size();
    // A command is at least IAC SB 44 CODE IAC SE, its answer at most a
    // signature or a speed with every byte doubled; the option turned on
    // sends the settings once.
    constexpr size_t SETTINGS_MAX = 128;
    port.receive(data, size / 2);
    FUZZ_CHECK(far.sent.size() - asked <= 8 * (size / 2) + SETTINGS_MAX);
    change_settings(port, choice);
    const size_t changed = far.sent.size();
    port.receive(data + size / 2, size - size / 2);
    FUZZ_CHECK(far.sent.size() - changed <= 8 * (size - size / 2) + SETTINGS_MAX);
    FUZZ_CHECK(far.data.size() <= size);

    const host::ComPortState& s = port.far();
    if (server) {
        FUZZ_CHECK(s.data_bits == 0 || (s.data_bits >= 5 && s.data_bits <= 8));
        FUZZ_CHECK(s.parity <= 5 && s.stop <= 3);
        FUZZ_CHECK(s.flow == -1 || s.flow == host::com_port::CONTROL_FLOW_NONE);
    }
    char small[24], large[200];
    s.describe(small, sizeof small);
    s.describe(large, sizeof large);
    FUZZ_CHECK(std::string(large).compare(0, sizeof small - 1, small) == 0);
    return 0;
}
