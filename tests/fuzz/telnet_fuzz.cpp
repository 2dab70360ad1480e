// The Telnet codec reading whatever a far end sends: a stream of any bytes,
// with the options it may agree to chosen by the first byte. What it says
// back is bounded by what it read (at most one answer per request), a
// subnegotiation never outgrows its buffer, and what it hands on as data is
// never more than it read. The same bytes sent as data by one codec and read
// by another arrive unchanged, whichever way BINARY stands.
#include <string>

#include "fuzz_support.h"
#include "platform/host/lines/telnet.h"

namespace {

using namespace host::telnet;

struct End : host::Telnet::Peer {
    std::string data, sent;
    size_t events = 0;
    void telnet_data(const uint8_t* b, size_t n) override { data.append(reinterpret_cast<const char*>(b), n); }
    void telnet_send(const uint8_t* b, size_t n) override { sent.append(reinterpret_cast<const char*>(b), n); }
    void telnet_subnegotiation(uint8_t, const uint8_t*, size_t n) override
    {
        FUZZ_CHECK(n <= host::Telnet::SUBNEGOTIATION_MAX);
    }
    void telnet_event(const char* what) override
    {
        FUZZ_CHECK(what[0] != '\0');
        events++;
    }
};

void allow_from(host::Telnet& t, uint8_t choice)
{
    t.allow(OPT_BINARY, choice & 1, choice & 2);
    t.allow(OPT_SGA, choice & 4, choice & 8);
    t.allow(OPT_COM_PORT, choice & 16, choice & 32);
}

// One delivery each way of what the two ends have sent.
void exchange(End& a, host::Telnet& a_codec, End& b, host::Telnet& b_codec)
{
    std::string to_b, to_a;
    to_b.swap(a.sent);
    to_a.swap(b.sent);
    b_codec.receive(reinterpret_cast<const uint8_t*>(to_b.data()), to_b.size());
    a_codec.receive(reinterpret_cast<const uint8_t*>(to_a.data()), to_a.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    data++, size--;

    End far;
    host::Telnet reader(far);
    allow_from(reader, choice);
    if (choice & 64) reader.request(OPT_BINARY, false, true);
    const size_t asked = far.sent.size();
    // In two pieces, so a command can be cut in the middle.
    reader.receive(data, size / 2);
    reader.receive(data + size / 2, size - size / 2);
    FUZZ_CHECK(far.sent.size() <= asked + size);
    FUZZ_CHECK(far.data.size() <= size);

    // The input as application bytes, across a wire of two codecs.
    End a, b;
    host::Telnet sender(a), receiver(b);
    allow_from(receiver, 0xff);
    if (choice & 1) sender.request(OPT_BINARY, true, true);
    sender.send_data(data, size / 2);
    exchange(a, sender, b, receiver);
    sender.send_data(data + size / 2, size - size / 2);
    for (int round = 0; round < 8 && (!a.sent.empty() || !b.sent.empty()); round++) exchange(a, sender, b, receiver);
    FUZZ_CHECK(a.sent.empty() && b.sent.empty());
    FUZZ_CHECK(b.data == std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
