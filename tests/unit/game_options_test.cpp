// The stand-in game's command line, read by the one option table that the
// Linux and the DOS game share: what each word leaves in the options, and
// what is refused with which message.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "options.h"

namespace {

// Everything the options hold, as one text to compare.
std::string describe(const GameOptions& o)
{
    // Only the first size_count entries go into the text, so leftover values behind them cannot
    // make two option sets differ.
    std::string sizes;
    for (int i = 0; i < o.size_count; i++) sizes += (i ? "," : "") + std::to_string(o.sizes[i]);
    char text[256];
    snprintf(text, sizeof text,
             "count=%u sizes=%s fill=%u pace=%u wait=%u startwait=%u nudge=%u given=%d tolerant=%d help=%d "
             "net=%d:%u",
             o.count, sizes.c_str(), o.fill_every, o.pace_ms, o.wait_ms, o.start_wait_ms, o.nudge_ms,
             o.nudge_given, o.tolerant, o.help, o.have_net, o.net_address);
    return text;
}

// Holds the outcome of one parse. The options are kept on failure too, so a test can look at what
// a refused command line left in them.
struct Parsed {
    bool ok;
    std::string error;
    GameOptions options;
};

// The command line as TARVE builds it: its own path first.
Parsed parse(const std::vector<std::string>& words)
{
    // Copies are needed because argv points to modifiable characters, while the words come in as
    // const.
    std::vector<std::string> copies = {"C:\\TARVE.EXE"};
    copies.insert(copies.end(), words.begin(), words.end());
    std::vector<char*> argv;
    // Pointers are taken only after the last word has been added: a vector that grows moves its
    // strings, and earlier data() pointers would no longer hold.
    for (std::string& word : copies) argv.push_back(word.data());
    Parsed p;
    char error[VELT_OPTIONS_ERROR_SIZE];
    // If parse_options fails without writing a message, the test sees "untouched" in place of
    // whatever the array held.
    snprintf(error, sizeof error, "untouched");
    p.ok = parse_options(int(argv.size()), argv.data(), p.options, error, sizeof error);
    p.error = p.ok ? "" : error;
    return p;
}

// Builds a list with n entries, such as "0,1,2" for 3. The values stay at single digits, so a
// refusal can only come from the number of entries.
std::string sizes_list(int n)
{
    std::string list;
    for (int i = 0; i < n; i++) list += (i ? "," : "") + std::to_string(i % 10);
    return list;
}

// One row of the table. Refused rows may leave expect null, because the test returns before it
// would call it.
struct Case {
    const char* name;
    std::vector<std::string> words;  // "-net 1234" follows unless the case names -net itself
    std::string error;               // empty: accepted
    void (*expect)(GameOptions&);    // the change from the defaults, when accepted
};

// GoogleTest finds this overload through the type's namespace and uses it to print a row by its
// name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Words : public ::testing::TestWithParam<Case> {};

TEST_P(Words, ReadAsTheTableSays)
{
    const Case& c = GetParam();
    std::vector<std::string> words = c.words;
    bool names_net = false;
    // A row with its own "-net" is left as it is, so it can test a missing or bad address. The
    // other rows get a valid one, or they would fail for lack of it.
    for (const std::string& w : words) names_net = names_net || w == "-net";
    if (!names_net) words.insert(words.end(), {"-net", "1234"});
    Parsed p = parse(words);
    // The message is compared before the verdict, so a wrong refusal shows its text before
    // ASSERT_EQ ends the test.
    EXPECT_EQ(p.error, c.error);
    ASSERT_EQ(p.ok, c.error.empty());
    if (!p.ok) return;
    // The expected options start from the defaults and receive only the row's change. Comparing
    // the full description then also catches a word that alters a setting it should not touch.
    GameOptions expected;
    if (!names_net) {
        expected.have_net = true;
        expected.net_address = 1234;
    }
    c.expect(expected);
    EXPECT_EQ(describe(p.options), describe(expected));
}

// Used by two rows: the plain refusal, and the one where a second faulty word follows and must not
// replace this message.
const char* const BAD_COUNT = "bad value in \"count=0\"";

// Ranges are tested on both sides of their limits: count takes 1 and 1000000 but neither 0 nor
// 1000001, and -net takes 1048575 (0xFFFFF) but not 1048576. Where a word is repeated, as in
// pace=0 pace=60000, both must be accepted and the last one stays. The row names become test
// names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Words, ::testing::ValuesIn(std::vector<Case>{
    {"defaults", {}, "", [](GameOptions&) {}},
    // TARVE's game options and what follows them are passed over.
    {"game_options_passed_over", {"-deathmatch", "-warp", "1", "5", "-skill", "4", "-devparm", "-x=1"}, "",
     [](GameOptions&) {}},
    {"unknown_bare_word_passed_over", {"nosound"}, "", [](GameOptions&) {}},
    {"unknown_setting", {"cuont=5"}, "unknown setting \"cuont=5\"", nullptr},
    {"prefix_of_a_name_is_unknown", {"coun=5"}, "unknown setting \"coun=5\"", nullptr},
    {"count_low", {"count=1"}, "", [](GameOptions& o) { o.count = 1; }},
    {"count_high", {"count=1000000"}, "", [](GameOptions& o) { o.count = 1000000; }},
    {"count_zero", {"count=0"}, BAD_COUNT, nullptr},
    {"count_above", {"count=1000001"}, "bad value in \"count=1000001\"", nullptr},
    // 2^32 + 1 must not wrap to 1.
    {"count_wraps_not", {"count=4294967297"}, "bad value in \"count=4294967297\"", nullptr},
    {"count_bare", {"count"}, "bad value in \"count\"", nullptr},
    {"count_empty", {"count="}, "bad value in \"count=\"", nullptr},
    {"count_signed", {"count=+5"}, "bad value in \"count=+5\"", nullptr},
    {"count_trailing_letter", {"count=5x"}, "bad value in \"count=5x\"", nullptr},
    {"count_leading_zeros", {"count=0007"}, "", [](GameOptions& o) { o.count = 7; }},
    {"last_word_wins", {"count=5", "count=6"}, "", [](GameOptions& o) { o.count = 6; }},
    {"sizes", {"sizes=0,512,7"}, "", [](GameOptions& o) { o.sizes[0] = 0; o.sizes[1] = 512; o.sizes[2] = 7; o.size_count = 3; }},
    {"sizes_one", {"sizes=64"}, "", [](GameOptions& o) { o.sizes[0] = 64; o.size_count = 1; }},
    {"sizes_above_packet", {"sizes=12,513"}, "bad value in \"sizes=12,513\"", nullptr},
    {"sizes_trailing_comma", {"sizes=12,"}, "bad value in \"sizes=12,\"", nullptr},
    {"sizes_leading_comma", {"sizes=,12"}, "bad value in \"sizes=,12\"", nullptr},
    {"sizes_empty", {"sizes="}, "bad value in \"sizes=\"", nullptr},
    {"sizes_blank_separator", {"sizes=1;2"}, "bad value in \"sizes=1;2\"", nullptr},
    {"sizes_most", {"sizes=" + sizes_list(VELT_MAX_SIZES)}, "",
     [](GameOptions& o) { for (int i = 0; i < VELT_MAX_SIZES; i++) o.sizes[i] = i % 10; o.size_count = VELT_MAX_SIZES; }},
    {"sizes_too_many", {"sizes=" + sizes_list(VELT_MAX_SIZES + 1)},
     "bad value in \"sizes=" + sizes_list(VELT_MAX_SIZES + 1) + "\"", nullptr},
    {"fill70_bare", {"fill70"}, "", [](GameOptions& o) { o.fill_every = 10; }},
    {"fill70_given", {"fill70=3"}, "", [](GameOptions& o) { o.fill_every = 3; }},
    {"fill70_zero", {"fill70=0"}, "bad value in \"fill70=0\"", nullptr},
    {"pace_limits", {"pace=0", "pace=60000"}, "", [](GameOptions& o) { o.pace_ms = 60000; }},
    {"pace_above", {"pace=60001"}, "bad value in \"pace=60001\"", nullptr},
    {"wait_limits", {"wait=1"}, "", [](GameOptions& o) { o.wait_ms = 1; }},
    {"wait_zero", {"wait=0"}, "bad value in \"wait=0\"", nullptr},
    {"wait_above", {"wait=600001"}, "bad value in \"wait=600001\"", nullptr},
    {"startwait_high", {"startwait=3600000"}, "", [](GameOptions& o) { o.start_wait_ms = 3600000; }},
    {"startwait_above", {"startwait=3600001"}, "bad value in \"startwait=3600001\"", nullptr},
    {"startwait_zero", {"startwait=0"}, "bad value in \"startwait=0\"", nullptr},
    {"nudge_never", {"nudge=0"}, "", [](GameOptions& o) { o.nudge_ms = 0; o.nudge_given = true; }},
    {"nudge_high", {"nudge=600000"}, "", [](GameOptions& o) { o.nudge_ms = 600000; o.nudge_given = true; }},
    {"nudge_above", {"nudge=600001"}, "bad value in \"nudge=600001\"", nullptr},
    {"nudge_bare", {"nudge"}, "bad value in \"nudge\"", nullptr},
    {"tolerant", {"tolerant"}, "", [](GameOptions& o) { o.tolerant = true; }},
    {"tolerant_with_value", {"tolerant=1"}, "unknown setting \"tolerant=1\"", nullptr},
    {"help", {"help"}, "", [](GameOptions& o) { o.help = true; }},
    // help needs no control block: it only prints.
    {"help_without_net", {"help", "-net"}, "\"-net\" must be followed by the control block's address in decimal",
     nullptr},
    {"net_zero", {"-net", "0"}, "", [](GameOptions& o) { o.have_net = true; o.net_address = 0; }},
    {"net_highest", {"-net", "1048575"}, "", [](GameOptions& o) { o.have_net = true; o.net_address = 0xFFFFF; }},
    {"net_above_a_megabyte", {"-net", "1048576"},
     "\"-net\" must be followed by the control block's address in decimal", nullptr},
    {"net_not_decimal", {"-net", "0x100"}, "\"-net\" must be followed by the control block's address in decimal",
     nullptr},
    {"net_last_word", {"count=5", "-net"}, "\"-net\" must be followed by the control block's address in decimal",
     nullptr},
    // The first fault is the one reported.
    {"first_fault_reported", {"count=0", "cuont=1"}, BAD_COUNT, nullptr},
}), [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(GameOptions, NetIsRequiredUnlessHelp)
{
    // Calls parse directly, because the table test would add the missing "-net" by itself.
    EXPECT_EQ(parse({"count=5"}).error, "no \"-net ADDRESS\": this game is started by TARVE");
    Parsed help = parse({"help"});
    EXPECT_TRUE(help.ok);
    EXPECT_TRUE(help.options.help);
}

// A refused list leaves the sizes as they were.
TEST(GameOptions, BadSizesKeepTheOldList)
{
    // 7 is a good size and 999 is above the limit of 512. The list must be checked to its end
    // before anything is stored, or the 7 would already have replaced the 5.
    Parsed p = parse({"sizes=5,6", "sizes=7,999", "-net", "1"});
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.options.size_count, 2);
    EXPECT_EQ(p.options.sizes[0], 5);
    EXPECT_EQ(p.options.sizes[1], 6);
}

// The message fits the caller's room however long the word: cut, ended.
TEST(GameOptions, LongWordCutToTheRoomGiven)
{
    std::string word = "x" + std::string(400, 'y') + "=1";
    // argv is built by hand because parse() uses an error array of fixed size, and this test needs
    // a smaller one.
    std::vector<char*> argv;
    std::string program = "TARVE";
    argv.push_back(program.data());
    argv.push_back(word.data());
    GameOptions o;
    char error[40];
    // The fill contains no zero byte, so the terminator has to come from parse_options.
    memset(error, '#', sizeof error);
    ASSERT_FALSE(parse_options(int(argv.size()), argv.data(), o, error, sizeof error));
    // Of 40 bytes, 39 are left for text. The opening words with the quote take 17, so 22
    // characters of the word remain: the x and 21 times y.
    EXPECT_EQ(std::string(error), ("unknown setting \"" + word).substr(0, sizeof error - 1));
}

// One packet size per tic, in turn.
TEST(GameOptions, SizeOfEachTicInTurn)
{
    Parsed p = parse({"sizes=3,0,9", "-net", "1"});
    ASSERT_TRUE(p.ok);
    std::vector<int> seen;
    // Seven tics over three sizes go through the list twice and begin it again: tics 0, 3 and 6
    // all give 3.
    for (uint32_t tic = 0; tic < 7; tic++) seen.push_back(p.options.size(tic));
    EXPECT_EQ(seen, (std::vector<int>{3, 0, 9, 3, 0, 9, 3}));
}

}  // namespace
