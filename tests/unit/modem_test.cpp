// AT commands, response lines, the hang-up, dialling with the phone book and
// answering, on the stepped machine with a scripted modem on the line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "control/startup.h"
#include "hw/uart.h"
#include "modem/modem.h"
#include "platform/host/host.h"
#include "platform/host/lines/line.h"
#include "platform/host/machine/machine_internal.h"
#include "platform/platform.h"
#include "serial/queue.h"
#include "serial/uart.h"
#include "settings/settings.h"
#include "support/scratch_dir.h"

namespace {

// Calls the program's modem functions and compares, byte for byte, the console text and what
// leaves the UART. A test fills in settings, queues modem text, replies and keys, then makes one
// call that waits by itself. During that wait the machine polls ScriptedModem, which hands over
// bytes, presses the later keys and breaks off a wait that would not end. Time is virtual and
// counted in nanoseconds, so pauses can be compared exactly. The Modem fixture gives each test a
// fresh machine, cleared settings and an empty directory for modem.cfg.
constexpr uint64_t MS = 1000000;

// A modem that says what it is told to: bytes queued from the start, and
// replies to whole commands (the text up to a CR) as they arrive. It also
// stands in for the operator's later keys. A program that still waits after a
// minute of virtual silence fails the test and gets an ESC, so that it ends
// instead of hanging.
class ScriptedModem final : public host::Line {
public:
    struct Sent {
        uint8_t byte;
        uint64_t at_ns;
    };
    struct Control {
        bool dtr;
        uint64_t at_ns;
    };

    std::deque<uint8_t> pending;
    // A pair is used once and then erased, and a command that matches none gets no answer. The key
    // is the command without its CR.
    std::vector<std::pair<std::string, std::string>> replies;
    std::vector<Sent> sent;
    // Changes of DTR only, with the time of each; the first call of set_control is recorded
    // whatever its level.
    std::vector<Control> controls;
    std::string command;
    // Keys the operator presses, one each time the modem has been silent
    // for quiet_ms with nothing left to say.
    std::deque<std::string> keys_when_quiet;
    uint64_t quiet_ms = 100;
    // Start of the present silence; 0 means that the line has not been polled yet. Delivered
    // bytes, pressed keys and set_control move it forward, but bytes the program sends do not.
    uint64_t quiet_since = 0;

    void say(const std::string& text) { pending.insert(pending.end(), text.begin(), text.end()); }
    std::string sent_text() const
    {
        std::string text;
        for (const Sent& s : sent) text += char(s.byte);
        return text;
    }

    int wait_fd() const override { return -1; }
    // Besides handing over pending bytes, this is the script's clock: keys and the one-minute
    // limit are looked at only here, when the machine polls the line.
    size_t receive(host::LineByte* out, size_t max) override
    {
        size_t n = 0;
        while (n < max && !pending.empty()) {
            out[n++] = {pending.front(), 0};
            pending.pop_front();
        }
        uint64_t now = host::now_ns();
        // The first poll starts the count even if it brings nothing; otherwise the time since zero
        // would pass for silence.
        if (n > 0 || quiet_since == 0) quiet_since = now;
        if (n == 0 && !keys_when_quiet.empty() && now - quiet_since >= quiet_ms * MS) {
            host::push_keys(keys_when_quiet.front().data(), keys_when_quiet.front().size());
            keys_when_quiet.pop_front();
            // The next key needs a full quiet_ms of its own, so the keys go out one at a time and
            // not in one burst.
            quiet_since = now;
        } else if (n == 0 && now - quiet_since >= 60000 * MS) {
            // ADD_FAILURE does not leave the function, so the ESC below is still pressed and the
            // waiting call can return.
            ADD_FAILURE() << "the program still waits after a minute of silence";
            host::push_keys("\x1b", 1);
            quiet_since = now;
        }
        return n;
    }
    void send(uint8_t byte) override
    {
        sent.push_back({byte, host::now_ns()});
        // The CR ends the command and is not stored in it, though it is recorded in sent like the
        // other bytes.
        if (byte != '\r') {
            command += char(byte);
            return;
        }
        for (auto it = replies.begin(); it != replies.end(); ++it) {
            if (it->first == command) {
                say(it->second);
                // Erasing makes the iterator invalid, so the reply is queued before it and the
                // loop is left right after it.
                replies.erase(it);
                break;
            }
        }
        command.clear();
    }
    void set_control(bool dtr, bool) override
    {
        // A call that changes only the second signal adds no entry, which lets the hang-up test
        // count exactly two: DTR down and DTR up.
        if (controls.empty() || controls.back().dtr != dtr) controls.push_back({dtr, host::now_ns()});
        quiet_since = host::now_ns();
    }
    // The levels are constant, so dropping DTR does not change what the program reads from the
    // line.
    host::LineSignals signals() const override { return {true, true, false, true}; }
};

struct Modem : testing::Test {
    // SetUp hands the line to the machine; the tests keep this pointer to script the modem and to
    // read what it recorded.
    ScriptedModem* line = new ScriptedModem;
    ScratchDir directory;

    void SetUp() override
    {
        ASSERT_TRUE(directory.make("modem"));
        // The phone book is opened by its bare name, so the working directory must be one that
        // holds no modem.cfg until a test writes it.
        ASSERT_TRUE(directory.enter());
        host::MachineOptions options;
        options.stepped = true;
        host::set_core_entries(&core_entries);
        host::machine_start_on_line(options, line);
        // settings is global and outlives a test. Zeroing it empties the text settings too, so
        // nothing is sent for init1 or init2 and no number is offered unless the test sets them.
        memset(&settings, 0, sizeof settings);
        settings.baud = 9600;
        settings.com = 1;
        settings.irq = 4;
        settings.port = 0x3F8;
        host::capture_console(true);
        init_port();
        // Gives whatever init_port started 10 ms to finish before queues and records are emptied.
        // Done in the other order, late bytes or signal changes would count as the test's own.
        host::advance(10 * MS);
        queue_discard(rx_queue);
        queue_discard(tx_queue);
        line->sent.clear();
        line->controls.clear();
        modem_used = 0;
        host::captured_console();
    }

    void TearDown() override
    {
        // The port is shut down while the machine still runs, since its registers belong to that
        // machine.
        shutdown_port();
        host::capture_console(false);
        host::machine_stop();
        directory.remove();
    }

    std::string console()
    {
        size_t length = 0;
        const char* text = host::captured_console(&length);
        // Built from the length, so a zero byte in the console output would not cut the text
        // short.
        return std::string(text, length);
    }

    void phone_book(const std::string& text)
    {
        // Mode "w" replaces an earlier book, so a test may call this more than once.
        FILE* file = fopen("modem.cfg", "w");
        ASSERT_NE(file, nullptr);
        fputs(text.c_str(), file);
        fclose(file);
    }

    // Lets the last bytes of a command leave the UART.
    std::string on_line()
    {
        // At 9600 baud a byte takes about a millisecond, so 20 ms is enough for a full 16-byte
        // FIFO. The text returned goes back to SetUp, not just to the last call.
        host::advance(20 * MS);
        return line->sent_text();
    }
};

// What hang_up prints and sends after an ESC, with no HANGUP= setting.
const std::string HANG_UP_TEXT =
    "\r\n\r\nDropping DTR\r\nModem command : +++\r\n"
    "Warning: No HANGUP= string in MODEM.CFG file. Using default.\r\nModem command : ATH0\r\n";
const std::string HANG_UP_BYTES = "+++\rATH0\r";

// ---- modem_response ---------------------------------------------------------------

struct ResponseCase {
    const char* name;
    std::string from_modem;
    const char* expected;
    std::string shown;  // console bytes
};

// gtest finds this overload by argument type and prints the case's name instead of its raw bytes.
void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

// Runs from '!' to 'z', 90 characters, and then begins again at '!'. It has no blanks or control
// bytes, so whatever is missing on the console was lost to the line length and not filtered out.
std::string hundred_bytes()
{
    std::string bytes;
    for (int i = 0; i < 100; i++) bytes += char('!' + i % 90);
    return bytes;
}

class Response : public Modem, public testing::WithParamInterface<ResponseCase> {};

TEST_P(Response, SkipsLinesUntilOneBeginsWithTheText)
{
    line->say(GetParam().from_modem);
    EXPECT_EQ(modem_response(GetParam().expected), 1);
    EXPECT_EQ(console(), GetParam().shown);
}

// A line ends at its LF and the CRs are dropped: "AT&F1\r\r\n" is one line, while a bare "\r\n"
// shows as an empty one. Of the hundred bytes, the first 79 make one line, the byte at index 79 is
// lost and the 20 from index 80 begin the next. A tab and 0x01 vanish before the comparison, so
// "O\tK" matches OK, but 0x7F is kept.
INSTANTIATE_TEST_SUITE_P(
    Table, Response,
    testing::Values(
        ResponseCase{"echo_skipped", "AT&F1\r\r\nOK\r\n", "OK",
                     "Modem response: AT&F1\r\nModem response: OK\r\n"},
        ResponseCase{"empty_line_skipped", "\r\nOK\r\n", "OK", "Modem response: \r\nModem response: OK\r\n"},
        ResponseCase{"rest_of_line_ignored", "CONNECT 14400\r\n", "CONNECT", "Modem response: CONNECT 14400\r\n"},
        ResponseCase{"case_matters", "ok\r\nOK\r\n", "OK", "Modem response: ok\r\nModem response: OK\r\n"},
        ResponseCase{"shorter_line_never_matches", "O\r\nOK\r\n", "OK", "Modem response: O\r\nModem response: OK\r\n"},
        ResponseCase{"other_reports_skipped", "NO CARRIER\r\nBUSY\r\nRING\r\n", "RING",
                     "Modem response: NO CARRIER\r\nModem response: BUSY\r\nModem response: RING\r\n"},
        ResponseCase{"control_bytes_dropped", "O\tK\x01\x7f\r\n", "OK", "Modem response: OK\x7f\r\n"},
        ResponseCase{"seventy_nine_then_one_lost", hundred_bytes() + "\r\nOK\r\n", "OK",
                     "Modem response: " + hundred_bytes().substr(0, 79) + "\r\nModem response: " +
                         hundred_bytes().substr(80) + "\r\nModem response: OK\r\n"}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

TEST_F(Modem, KeysOtherThanEscapeAreSwallowed)
{
    host::push_keys("xq\r", 3);
    line->say("OK\r\n");
    EXPECT_EQ(modem_response("OK"), 1);
    EXPECT_EQ(console(), "Modem response: OK\r\n");
    // The three keys were read and thrown away during the wait; none is left for a later prompt to
    // take as its answer.
    EXPECT_EQ(key_ready(), 0);
}

TEST_F(Modem, TheKeyboardComesBeforeTheLine)
{
    line->say("OK\r\n");
    host::advance(20 * MS);  // OK is in rx_queue already
    host::push_keys("\x1b", 1);
    // The complete OK is already waiting, yet the result is 0: the keyboard is looked at before
    // the queue.
    EXPECT_EQ(modem_response("OK"), 0);
    EXPECT_EQ(console(), "Modem response: \r\nModem response aborted.\r\n" + HANG_UP_TEXT);
    EXPECT_EQ(serial_get_byte(), -1);  // the hang-up drained what the modem said
}

// ---- ESC in every wait -------------------------------------------------------------

int16_t response_ok() { return modem_response("OK"); }
// Gives modem_init the signature the table needs. The -1 is a value of its own, neither the 0 of
// an abort nor the 1 of success.
int16_t init_only()
{
    modem_init();
    return -1;
}

// keys_first are in the keyboard before the operation starts; keys_when_quiet follow one by one,
// each after a silence on the line. shown and sent cover the whole operation, with the hang-up
// that ESC causes.
struct AbortCase {
    const char* name;
    int16_t (*operation)();
    const char* init1;
    const char* init2;
    const char* from_modem;
    const char* keys_first;
    std::vector<std::string> keys_when_quiet;
    int16_t result;
    std::string shown;
    const char* sent;
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

// The leading line end closes the "Modem response: " line that the wait had left open.
const std::string ABORTED = "\r\nModem response aborted.\r\n" + HANG_UP_TEXT;

class Abort : public Modem, public testing::WithParamInterface<AbortCase> {};

TEST_P(Abort, EscapePrintsAbortedAndHangsUp)
{
    const AbortCase& c = GetParam();
    copy_setting(settings.init1, TEXT_SETTING_SIZE, c.init1);
    copy_setting(settings.init2, TEXT_SETTING_SIZE, c.init2);
    // Only the dial cases use this. With a number on offer and "y" pressed, dial does not read the
    // phone book, so none has to be written.
    copy_setting(settings.dial, TEXT_SETTING_SIZE, "123");
    line->say(c.from_modem);
    host::push_keys(c.keys_first, strlen(c.keys_first));
    line->keys_when_quiet.assign(c.keys_when_quiet.begin(), c.keys_when_quiet.end());
    EXPECT_EQ(c.operation(), c.result);
    EXPECT_EQ(console(), c.shown);
    EXPECT_EQ(on_line(), c.sent);
}

// ESC in the wait for init1 keeps init2 from being sent, but does not end a dial that called
// modem_init. In dial_goes_on_after_init_abort the first ESC ends the ATZ wait and hangs up, "y"
// accepts 123, and the second ESC ends the CONNECT wait, so "+++" and ATH0 go out twice. An ESC
// before the first RING means that ATA is never sent.
INSTANTIATE_TEST_SUITE_P(
    Table, Abort,
    testing::Values(
        AbortCase{"response", response_ok, "", "", "", "", {"\x1b"}, 0, "Modem response: " + ABORTED, "+++\rATH0\r"},
        AbortCase{"init1_wait_skips_init2", init_only, "ATZ", "ATX", "", "", {"\x1b"}, -1,
                  "Modem command : ATZ\r\nModem response: " + ABORTED, "ATZ\r+++\rATH0\r"},
        AbortCase{"dial_connect_wait", dial, "", "", "", "y", {"\x1b"}, 0,
                  "\r\nDial 123? (y/n): \r\nDialing 123\r\n\r\nModem command : ATDT123\r\nModem response: " + ABORTED,
                  "ATDT123\r+++\rATH0\r"},
        AbortCase{"dial_goes_on_after_init_abort", dial, "ATZ", "", "", "", {"\x1b", "y", "\x1b"}, 0,
                  "Modem command : ATZ\r\nModem response: " + ABORTED +
                      "\r\nDial 123? (y/n): \r\nDialing 123\r\n\r\nModem command : ATDT123\r\nModem response: " + ABORTED,
                  "ATZ\r+++\rATH0\rATDT123\r+++\rATH0\r"},
        AbortCase{"answer_ring_wait", answer, "", "", "", "", {"\x1b"}, 0,
                  "\r\nWaiting for ring...\r\n\r\nModem response: " + ABORTED, "+++\rATH0\r"},
        AbortCase{"answer_connect_wait", answer, "", "", "RING\r\n", "", {"\x1b"}, 0,
                  "\r\nWaiting for ring...\r\n\r\nModem response: RING\r\nModem command : ATA\r\nModem response: " + ABORTED,
                  "ATA\r+++\rATH0\r"}),
    [](const testing::TestParamInfo<AbortCase>& info) { return std::string(info.param.name); });

// ---- modem_command, modem_init, hang_up -------------------------------------------

TEST_F(Modem, CommandIsPacedTwentyMillisecondsACharacter)
{
    // The pause follows each character: three of them make 60 ms, and one more after the CR would
    // make 80.
    uint64_t start = host::now_ns();
    modem_command("ATZ");
    // No pause after the carriage return.
    EXPECT_EQ(host::now_ns() - start, 60 * MS);
    EXPECT_EQ(console(), "Modem command : ATZ\r\n");
    // An ASSERT, because the checks below index into sent and need its four bytes.
    ASSERT_EQ(on_line(), "ATZ\r");
    for (size_t i = 1; i < line->sent.size(); i++) {
        EXPECT_EQ(line->sent[i].at_ns - line->sent[i - 1].at_ns, 20 * MS) << "byte " << i;
    }
    // The first character goes at once: it waited for nothing.
    EXPECT_LT(line->sent[0].at_ns - start, 2 * MS);
}

struct InitCase {
    const char* name;
    const char* init1;
    const char* init2;
    std::string shown;
    const char* sent;
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class Init : public Modem, public testing::WithParamInterface<InitCase> {};

TEST_P(Init, SendsWhatIsSetAndWaitsForOk)
{
    copy_setting(settings.init1, TEXT_SETTING_SIZE, GetParam().init1);
    copy_setting(settings.init2, TEXT_SETTING_SIZE, GetParam().init2);
    // Both replies start with the command's echo, which modem_response has to pass over before it
    // finds OK.
    line->replies = {{"ATZ", "ATZ\r\r\nOK\r\n"}, {"AT&C1", "AT&C1\r\r\nOK\r\n"}};
    modem_init();
    EXPECT_EQ(console(), GetParam().shown);
    EXPECT_EQ(on_line(), GetParam().sent);
}

// An empty setting is skipped without a wait: in init2_alone nothing would ever answer for init1.
INSTANTIATE_TEST_SUITE_P(
    Table, Init,
    testing::Values(InitCase{"none", "", "", "", ""},
                    InitCase{"init2_alone", "", "AT&C1",
                             "Modem command : AT&C1\r\nModem response: AT&C1\r\nModem response: OK\r\n", "AT&C1\r"},
                    InitCase{"both", "ATZ", "AT&C1",
                             "Modem command : ATZ\r\nModem response: ATZ\r\nModem response: OK\r\n"
                             "Modem command : AT&C1\r\nModem response: AT&C1\r\nModem response: OK\r\n",
                             "ATZ\rAT&C1\r"}),
    [](const testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

struct HangUpCase {
    const char* name;
    const char* hangup;
    std::string shown;
    const char* sent;
};

void PrintTo(const HangUpCase& c, std::ostream* os) { *os << c.name; }

class HangUp : public Modem, public testing::WithParamInterface<HangUpCase> {};

TEST_P(HangUp, DropsDtrEscapesAndSendsTheHangUpCommand)
{
    copy_setting(settings.hangup, TEXT_SETTING_SIZE, GetParam().hangup);
    // Both hang-up commands have a reply, and only the one that is sent uses its own. These
    // answers are what the last check of the test expects to have been drained.
    line->replies = {{"+++", "+++\r"}, {"ATH0", "\r\nOK\r\n"}, {"ATH", "\r\nOK\r\n"}};
    // Kept to show that the hang-up puts the whole register back, not just the DTR bit.
    uint8_t mcr = port_in(settings.port + UART_MCR);
    uint64_t start = host::now_ns();
    hang_up();
    // With the default ATH0 this comes to 3750 + 60 + 80 = 3890 ms, and with ATH to 3870 ms.
    uint64_t took = host::now_ns() - start;

    EXPECT_EQ(console(), GetParam().shown);
    EXPECT_EQ(on_line(), GetParam().sent);
    ASSERT_EQ(line->controls.size(), 2u);
    EXPECT_FALSE(line->controls[0].dtr);
    // DTR falls before any time has passed; the messages printed first cost none.
    EXPECT_EQ(line->controls[0].at_ns, start);
    EXPECT_TRUE(line->controls[1].dtr);
    EXPECT_EQ(line->controls[1].at_ns - start, 1250 * MS);
    EXPECT_EQ(port_in(settings.port + UART_MCR), mcr);
    // 1250 ms with DTR low, +++ and its CR, 1250 ms, the hang-up command, 1250 ms.
    EXPECT_EQ(took, (3 * 1250 + 60 + 20 * strlen(settings.hangup[0] ? settings.hangup : "ATH0")) * MS);
    EXPECT_EQ(serial_get_byte(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HangUp,
    testing::Values(HangUpCase{"default", "", HANG_UP_TEXT, "+++\rATH0\r"},
                    HangUpCase{"hangup_set", "ATH",
                               "\r\n\r\nDropping DTR\r\nModem command : +++\r\nModem command : ATH\r\n", "+++\rATH\r"}),
    [](const testing::TestParamInfo<HangUpCase>& info) { return std::string(info.param.name); });

// ---- dial and answer ---------------------------------------------------------------

TEST_F(Modem, AcceptedDialSettingIsDialledWithoutTheBook)
{
    // The book would turn 123 into 999 if it were read.
    phone_book("NAME=123\nNUMBER=999\n");
    copy_setting(settings.dial, TEXT_SETTING_SIZE, "123");
    host::push_keys("y", 1);
    // The reply hangs on the exact command. Had the book been read, ATDT999 would get no answer
    // and the wait would run into the one-minute failure.
    line->replies = {{"ATDT123", "CONNECT 9600\r\n"}};
    EXPECT_EQ(dial(), 1);
    EXPECT_EQ(modem_used, 1);
    EXPECT_EQ(console(),
              "\r\nDial 123? (y/n): \r\nDialing 123\r\n\r\nModem command : ATDT123\r\nModem response: CONNECT 9600\r\n");
    EXPECT_EQ(on_line(), "ATDT123\r");
}

struct DialCase {
    const char* name;
    std::string book;
    const char* dial_setting;
    // Empty when dial_setting is empty, since then there is no offer to answer.
    const char* key;  // the answer to the offer of dial_setting
    std::string typed;
    int16_t pulse;
    std::string dialled;
};

void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }

class Dial : public Modem, public testing::WithParamInterface<DialCase> {};

TEST_P(Dial, NumberFromSettingWordOrBook)
{
    const DialCase& c = GetParam();
    phone_book(c.book);
    copy_setting(settings.dial, TEXT_SETTING_SIZE, c.dial_setting);
    settings.pulsedial = c.pulse;
    if (c.key[0] != '\0') host::push_keys(c.key, 1);
    // After y or Y nothing more is asked. A line queued then would stay unread, so it is typed
    // only where dial asks for a number.
    if (tolower(c.key[0]) != 'y') host::push_line(c.typed.c_str());
    std::string command = std::string(c.pulse ? "ATDP" : "ATDT") + c.dialled;
    line->replies = {{command, "CONNECT 9600\r\n"}};
    EXPECT_EQ(dial(), 1);
    // dial leaves the number it settled on in settings.dial, over the word or name that was there.
    EXPECT_STREQ(settings.dial, c.dialled.c_str());
    EXPECT_EQ(on_line(), command + "\r");
    EXPECT_NE(console().find("\r\nDialing " + c.dialled + "\r\n\r\n"), std::string::npos);
}

// Alice comes first, so a search that took the first number in the book would dial 111 and not
// 456.
const char* const BOB_BOOK = "NAME=Alice\nNUMBER=111\nNAME=Bob\nNUMBER=456\n";

// The typed word is compared over its own length: "B" finds Bob, while "Bobby" does not and is
// dialled as typed, as is any word not found. A name is read from column 5 and a number from
// column 7, whatever stands between the first two letters and there, so "NAxx=Bob" and "NUxxxx=
// 456 tail" give 456. The first NU line after the match decides: if it is too short or holds only
// blanks, the search ends and the typed word is dialled, even with a good number below it.
INSTANTIATE_TEST_SUITE_P(
    Table, Dial,
    testing::Values(
        DialCase{"upper_case_y_takes_the_setting", BOB_BOOK, "Bob", "Y", "", 0, "Bob"},
        DialCase{"other_key_asks", BOB_BOOK, "123", "n", "Bob", 0, "456"},
        DialCase{"first_word_of_the_line", BOB_BOOK, "", "", "   Bobby other", 0, "Bobby"},
        DialCase{"prefix_of_the_name", BOB_BOOK, "", "", "B", 0, "456"},
        DialCase{"case_sensitive", BOB_BOOK, "", "", "bob", 0, "bob"},
        DialCase{"typed_number_dialled_as_typed", BOB_BOOK, "", "", "5550100", 0, "5550100"},
        DialCase{"pulse", BOB_BOOK, "", "", "Bob", 1, "456"},
        DialCase{"other_names_before_the_number", "NAME=Bob\nNAME=Carol\nNUMBER=789\n", "", "", "Bob", 0, "789"},
        DialCase{"first_number_after_the_name", "NUMBER=111\nNAME=Bob\nNUMBER=456\nNUMBER=999\n", "", "", "Bob", 0,
                 "456"},
        DialCase{"columns_before_the_values_not_looked_at", "NAxx=Bob\nNUxxxx=  456 tail\n", "", "", "Bob", 0, "456"},
        DialCase{"crlf_line_ends", "NAME=Bob\r\nNUMBER=456\r\n", "", "", "Bob", 0, "456"},
        DialCase{"no_number_after_the_name", "NUMBER=111\nNAME=Bob\n", "", "", "Bob", 0, "Bob"},
        // What a longer line before left in the buffer is not part of a short line.
        DialCase{"short_name_line_holds_no_name", "XXXXXBob\nNA\nNUMBER=456\n", "", "", "Bob", 0, "Bob"},
        DialCase{"short_number_line_ends_the_search", "XXXXXXX999\nNAME=Bob\nNU\nNUMBER=456\n", "", "", "Bob", 0,
                 "Bob"},
        DialCase{"empty_number_ends_the_search", "NAME=Bob\nNUMBER=  \nNUMBER=456\n", "", "", "Bob", 0, "Bob"},
        DialCase{"long_word_cut_to_64", BOB_BOOK, "", "", std::string(100, '7'), 0, std::string(64, '7')},
        DialCase{"long_number_cut_to_64", "NAME=Bob\nNUMBER=" + std::string(100, '8') + "\n", "", "", "Bob", 0,
                 std::string(64, '8')}),
    [](const testing::TestParamInfo<DialCase>& info) { return std::string(info.param.name); });

TEST_F(Modem, NothingTypedDialsNothing)
{
    // The book exists in both rounds, so the 0 comes from the missing word and not from a missing
    // file.
    for (const char* typed : {"", "    "}) {
        phone_book(BOB_BOOK);
        host::push_line(typed);
        EXPECT_EQ(dial(), 0) << '"' << typed << '"';
        // Set even though nothing was sent: choosing to dial is enough.
        EXPECT_EQ(modem_used, 1);
        EXPECT_EQ(on_line(), "");
    }
}

// dial reports the missing phone book before it dials; the connection menu
// ends the program on it.
TEST_F(Modem, MissingBookIsReportedBeforeAnythingIsDialled)
{
    // No book was written and the scratch directory is empty, so the search for Bob finds no
    // modem.cfg.
    host::push_line("Bob");
    EXPECT_EQ(dial(), DIAL_NO_PHONE_BOOK);
    EXPECT_EQ(modem_used, 1);
    EXPECT_EQ(console().find("Dialing"), std::string::npos);
}

TEST_F(Modem, MissingBookIsFatal)
{
    // The statement runs in a child process, so its exit with code 1 leaves this process's machine
    // running for TearDown.
    EXPECT_EXIT(
        {
            host::push_line("Bob");
            dial_connects();
        },
        testing::ExitedWithCode(1), "");
}

TEST_F(Modem, AnswerSendsAtaAfterTheFirstRing)
{
    copy_setting(settings.init1, TEXT_SETTING_SIZE, "ATS0=0");
    // Both RINGs arrive behind the OK of the init command and stay queued. The first ends the wait
    // for a ring; the second is still unread when ATA goes out, and is passed over on the way to
    // CONNECT.
    line->replies = {{"ATS0=0", "OK\r\nRING\r\nRING\r\n"}, {"ATA", "CONNECT 2400\r\n"}};
    EXPECT_EQ(answer(), 1);
    EXPECT_EQ(modem_used, 1);
    EXPECT_EQ(console(),
              "Modem command : ATS0=0\r\nModem response: OK\r\n"
              "\r\nWaiting for ring...\r\n\r\nModem response: RING\r\nModem command : ATA\r\n"
              "Modem response: RING\r\nModem response: CONNECT 2400\r\n");
    EXPECT_EQ(on_line(), "ATS0=0\rATA\r");
}

}  // namespace
