// The MODEM.CFG reader.
//
// A key is told by its first character and at most two more characters at
// fixed columns; its value starts at a fixed column, the length of the key
// with its '='. Nothing else of the key is compared, so "BX=19200" still
// reads as BAUD from column 5.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "settings/settings.h"

namespace {

constexpr int LINE_SIZE = 256;  // one read: at most 255 characters, newline included

enum class ValueKind : uint8_t {
    baud,    // "%lu", one of the line rates
    number,  // "%d", any value
    ranged,  // "%d", low..high or the fall-back
    hex,     // "0x%x"
    text,    // the rest of the line without its newline
};

struct KeyRule {
    char first;        // column 0
    int8_t column_a;   // -1: no further test
    char char_a;
    int8_t column_b;
    char char_b;
    int8_t value_column;
    ValueKind kind;
    uint16_t field;    // offset of the field in Settings
    int16_t low;       // ranged: accepted values
    int16_t high;
    int16_t fallback;  // ranged: the value that replaces one outside low..high
    int16_t size;      // text: size of the field
};

#define FIELD(name) (uint16_t)offsetof(Settings, name)

// Searched in order, first match wins: a rule with column tests stands before
// the rule for the same first character without them.
const KeyRule key_rules[] = {
    {'B', -1, 0, -1, 0, 5, ValueKind::baud, FIELD(baud), 0, 0, 0, 0},
    {'C', 2, 'N', -1, 0, 7, ValueKind::text, FIELD(config), 0, 0, 0, LONG_SETTING_SIZE},
    {'C', -1, 0, -1, 0, 4, ValueKind::ranged, FIELD(com), 1, 4, 1, 0},
    {'D', 3, 'P', -1, 0, 8, ValueKind::text, FIELD(devparm), 0, 0, 0, LONG_SETTING_SIZE},
    {'D', 3, 'L', -1, 0, 5, ValueKind::text, FIELD(dial), 0, 0, 0, TEXT_SETTING_SIZE},
    {'D', -1, 0, -1, 0, 11, ValueKind::number, FIELD(deathmatch), 0, 0, 0, 0},
    {'E', -1, 0, -1, 0, 8, ValueKind::ranged, FIELD(episode), 1, 3, -1, 0},
    {'H', -1, 0, -1, 0, 7, ValueKind::text, FIELD(hangup), 0, 0, 0, TEXT_SETTING_SIZE},
    {'I', 1, 'N', 4, '1', 6, ValueKind::text, FIELD(init1), 0, 0, 0, TEXT_SETTING_SIZE},
    {'I', 1, 'N', -1, 0, 6, ValueKind::text, FIELD(init2), 0, 0, 0, TEXT_SETTING_SIZE},
    {'I', -1, 0, -1, 0, 4, ValueKind::number, FIELD(irq), 0, 0, 0, 0},
    {'L', -1, 0, -1, 0, 9, ValueKind::ranged, FIELD(loadgame), 0, 5, -1, 0},
    {'M', -1, 0, -1, 0, 4, ValueKind::ranged, FIELD(map), 1, 9, -1, 0},
    {'N', 1, 'O', -1, 0, 11, ValueKind::number, FIELD(nomonsters), 0, 0, 0, 0},
    {'P', 1, 'O', -1, 0, 5, ValueKind::hex, FIELD(port), 0, 0, 0, 0},
    {'P', 1, 'L', -1, 0, 7, ValueKind::ranged, FIELD(player), 0, 1, 0, 0},
    {'P', -1, 0, -1, 0, 10, ValueKind::number, FIELD(pulsedial), 0, 0, 0, 0},
    {'R', -1, 0, -1, 0, 8, ValueKind::number, FIELD(respawn), 0, 0, 0, 0},
    {'S', -1, 0, -1, 0, 6, ValueKind::ranged, FIELD(skill), 1, 5, -1, 0},
    {'V', -1, 0, -1, 0, 7, ValueKind::hex, FIELD(vector), 0, 0, 0, 0},
};

#undef FIELD

const uint32_t line_rates[] = {9600, 14400, 19200, 38400, 57600, 115200};
constexpr uint32_t DEFAULT_BAUD = 9600;

bool is_line_rate(unsigned long rate)
{
    for (uint32_t r : line_rates)
        if (rate == r)
            return true;
    return false;
}

// A column past the line's end reads as NUL, which matches no key letter.
char column(const char* line, int length, int8_t index)
{
    return index < length ? line[index] : '\0';
}

bool matches(const KeyRule& rule, const char* line, int length)
{
    if (line[0] != rule.first)
        return false;
    if (rule.column_a >= 0 && column(line, length, rule.column_a) != rule.char_a)
        return false;
    if (rule.column_b >= 0 && column(line, length, rule.column_b) != rule.char_b)
        return false;
    return true;
}

char* field_of(const KeyRule& rule) { return (char*)&settings + rule.field; }

// A value that cannot be scanned leaves its field as it was; a line that
// ends before the value column has no value at all, so it does the same, and
// a text field becomes empty.
void apply(const KeyRule& rule, const char* line, int length)
{
    char* field = field_of(rule);
    if (rule.value_column > length) {
        if (rule.kind == ValueKind::text)
            field[0] = '\0';
        return;
    }
    const char* value = line + rule.value_column;

    switch (rule.kind) {
    case ValueKind::baud: {
        unsigned long rate;
        if (sscanf(value, "%lu", &rate) == 1)
            settings.baud = is_line_rate(rate) ? (uint32_t)rate : DEFAULT_BAUD;
        break;
    }
    case ValueKind::number: {
        int number;
        if (sscanf(value, "%d", &number) == 1)
            *(int16_t*)field = (int16_t)number;
        break;
    }
    case ValueKind::ranged: {
        int number;
        if (sscanf(value, "%d", &number) == 1)
            *(int16_t*)field = number >= rule.low && number <= rule.high ? (int16_t)number : rule.fallback;
        break;
    }
    case ValueKind::hex: {
        // The 0 and lower-case x are matched literally; 0xffff is -1,
        // automatic, for PORT and VECTOR alike.
        unsigned number;
        if (sscanf(value, "0x%x", &number) == 1)
            *(uint16_t*)field = (uint16_t)number;
        break;
    }
    case ValueKind::text: {
        copy_setting(field, rule.size, value);
        // A newline can only stand at the line's end, so one at the end of
        // the (possibly cut) copy is the line's own.
        size_t copied = strlen(field);
        if (copied > 0 && field[copied - 1] == '\n')
            field[copied - 1] = '\0';
        break;
    }
    }
}

void decode_line(char* line)
{
    // strlen, not the count fgets read: a NUL in the file ends the line here,
    // and nothing behind it is looked at.
    int length = (int)strlen(line);
    if (length == 0)
        return;
    // A CR LF line end is one newline, as DOS text mode reads it.
    if (length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n') {
        line[length - 2] = '\n';
        line[length - 1] = '\0';
        --length;
    }
    for (const KeyRule& rule : key_rules) {
        if (matches(rule, line, length)) {
            apply(rule, line, length);
            return;
        }
    }
}

}  // namespace

bool read_config()
{
    FILE* file = fopen("modem.cfg", "r");
    if (!file)
        return false;
    printf("\n\n\n\nReading MODEM.CFG file...\n\n");

    // A line longer than the buffer comes in pieces, each decoded on its own;
    // a read error ends the file like its end does.
    char line[LINE_SIZE];
    while (fgets(line, sizeof line, file))
        decode_line(line);
    fclose(file);
    return true;
}
