// One table of the game's settings with their limits; both builds of the game
// read their command line through it.
#include "options.h"

#include <cstdio>
#include <cstring>

#include "velt_packet.h"

namespace {

enum class Value : uint8_t {
    none,      // a bare word: name=... is not this setting
    required,  // name=N
    optional,  // name or name=N
    sizes,     // name=A,B,...
};

struct Setting {
    const char* name;
    Value value;
    uint32_t GameOptions::*number;  // where N goes, or null
    uint32_t low;
    uint32_t high;
    uint32_t bare;             // N of a bare optional word
    bool GameOptions::*given;  // set when the word is given, or null
};

const Setting SETTINGS[] = {
    {"count", Value::required, &GameOptions::count, 1, VELT_MAX_COUNT, 0, nullptr},
    {"sizes", Value::sizes, nullptr, 0, VELT_MAX_PACKET, 0, nullptr},
    {"fill70", Value::optional, &GameOptions::fill_every, 1, VELT_MAX_COUNT, 10, nullptr},
    {"pace", Value::required, &GameOptions::pace_ms, 0, 60000, 0, nullptr},
    {"wait", Value::required, &GameOptions::wait_ms, 1, 600000, 0, nullptr},
    {"startwait", Value::required, &GameOptions::start_wait_ms, 1, 3600000, 0, nullptr},
    {"nudge", Value::required, &GameOptions::nudge_ms, 0, 600000, 0, &GameOptions::nudge_given},
    {"tolerant", Value::none, nullptr, 0, 0, 0, &GameOptions::tolerant},
    {"help", Value::none, nullptr, 0, 0, 0, &GameOptions::help},
};

// Decimal digits from `text` up to the first non-digit, no sign, no blanks,
// never wrapping: a number above `high` fails however long it is.
bool read_digits(const char*& text, uint32_t low, uint32_t high, uint32_t& value)
{
    if (*text < '0' || *text > '9') return false;
    uint32_t v = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        uint32_t digit = uint32_t(*text - '0');
        if (digit > high || v > (high - digit) / 10) return false;
        v = v * 10 + digit;
    }
    if (v < low) return false;
    value = v;
    return true;
}

bool read_number(const char* text, uint32_t low, uint32_t high, uint32_t& value)
{
    uint32_t v = 0;
    if (!read_digits(text, low, high, v) || *text != 0) return false;
    value = v;
    return true;
}

// A list of sizes separated by commas; the options change only when all of
// it is good.
bool read_sizes(const char* text, uint32_t high, GameOptions& options)
{
    int read[VELT_MAX_SIZES];
    int count = 0;
    for (;;) {
        uint32_t size = 0;
        if (count == VELT_MAX_SIZES || !read_digits(text, 0, high, size)) return false;
        read[count++] = int(size);
        if (*text == 0) break;
        if (*text++ != ',') return false;
    }
    memcpy(options.sizes, read, sizeof read[0] * size_t(count));
    options.size_count = count;
    return true;
}

enum class Outcome { taken, unknown, bad };

Outcome read_setting(const char* word, GameOptions& options)
{
    const char* equals = strchr(word, '=');
    size_t name_length = equals ? size_t(equals - word) : strlen(word);
    const char* value = equals ? equals + 1 : nullptr;
    for (const Setting& s : SETTINGS) {
        if (strlen(s.name) != name_length || strncmp(word, s.name, name_length) != 0) continue;
        switch (s.value) {
        case Value::none:
            if (value) return Outcome::unknown;
            break;
        case Value::required:
            if (!value || !read_number(value, s.low, s.high, options.*s.number)) return Outcome::bad;
            break;
        case Value::optional:
            if (!value)
                options.*s.number = s.bare;
            else if (!read_number(value, s.low, s.high, options.*s.number))
                return Outcome::bad;
            break;
        case Value::sizes:
            if (!value || !read_sizes(value, s.high, options)) return Outcome::bad;
            break;
        }
        if (s.given) options.*s.given = true;
        return Outcome::taken;
    }
    return Outcome::unknown;
}

}  // namespace

bool parse_options(int argc, char** argv, GameOptions& options, char* error, size_t error_size)
{
    for (int i = 1; i < argc; i++) {
        const char* word = argv[i];
        if (strcmp(word, "-net") == 0) {
            if (i + 1 >= argc || !read_number(argv[i + 1], 0, 0xFFFFF, options.net_address)) {
                snprintf(error, error_size, "\"-net\" must be followed by the control block's address in decimal");
                return false;
            }
            options.have_net = true;
            i++;
            continue;
        }
        if (word[0] == '-') continue;
        Outcome outcome = read_setting(word, options);
        if (outcome == Outcome::bad) {
            snprintf(error, error_size, "bad value in \"%s\"", word);
            return false;
        }
        // A word with '=' looks like a setting of this game: a misspelt one
        // must not be passed over silently.
        if (outcome == Outcome::unknown && strchr(word, '=')) {
            snprintf(error, error_size, "unknown setting \"%s\"", word);
            return false;
        }
    }
    if (!options.help && !options.have_net) {
        snprintf(error, error_size, "no \"-net ADDRESS\": this game is started by TARVE");
        return false;
    }
    return true;
}
