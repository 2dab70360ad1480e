// Dialling (with the DIAL= offer and the phone book of MODEM.CFG) and
// answering.
#include <stdio.h>
#include <string.h>

#include "modem/modem.h"
#include "platform/platform.h"
#include "settings/settings.h"

int16_t modem_used;

namespace {

constexpr int LINE_SIZE = 256;         // a read takes at most 255 characters
constexpr int DIAL_COMMAND_SIZE = 80;  // "ATDT" and the 64 characters of dial fit
constexpr int NAME_COLUMN = 5;         // NAME=
constexpr int NUMBER_COLUMN = 7;       // NUMBER=
static_assert(4 + TEXT_SETTING_SIZE <= DIAL_COMMAND_SIZE);

// White space as sscanf's "%s" knows it.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Copies the first word of text into settings.dial, cut to the field's 64
// characters; returns false, leaving dial alone, when text holds no word.
bool take_word(const char* text)
{
    while (is_blank(*text)) text++;
    if (*text == '\0') return false;
    int length = 0;
    while (text[length] != '\0' && !is_blank(text[length]) && length < TEXT_SETTING_SIZE - 1) {
        settings.dial[length] = text[length];
        length++;
    }
    settings.dial[length] = '\0';
    return true;
}

// The columns before a name or number are not looked at, but they must exist:
// a line that ends before its value column holds nothing.
bool reaches(const char* line, int column)
{
    for (int i = 0; i < column; i++) {
        if (line[i] == '\0') return false;
    }
    return true;
}

// Replaces the typed word in settings.dial with the number of the first
// NUMBER= line after the first NAME= line that begins with it. Without such a
// pair the word is dialled as typed. False when MODEM.CFG cannot be opened.
bool look_up_phone_book()
{
    FILE* file = fopen("modem.cfg", "r");
    if (file == nullptr) return false;

    size_t typed_length = strlen(settings.dial);
    bool found = false;
    char line[LINE_SIZE];
    while (fgets(line, sizeof line, file) != nullptr) {
        if (line[0] != 'N') continue;
        if (line[1] == 'A') {
            if (!found && reaches(line, NAME_COLUMN) &&
                strncmp(line + NAME_COLUMN, settings.dial, typed_length) == 0) {
                found = true;
            }
        } else if (line[1] == 'U' && found) {
            // A number line without a number ends the search too: dialling
            // an empty number would only take the modem off hook.
            if (reaches(line, NUMBER_COLUMN)) take_word(line + NUMBER_COLUMN);
            break;
        }
    }
    fclose(file);
    return true;
}

}  // namespace

int16_t dial()
{
    modem_used = 1;
    modem_init();

    bool offer_taken = false;
    if (settings.dial[0] != '\0') {
        printf("\nDial %s? (y/n): ", settings.dial);
        int key = wait_key();
        offer_taken = key == 'y' || key == 'Y';
    }
    if (!offer_taken) {
        printf("\nEnter number to dial or phonebook name: ");
        char line[LINE_SIZE];
        read_line(line, sizeof line);
        if (!take_word(line)) return 0;
        if (!look_up_phone_book()) return DIAL_NO_PHONE_BOOK;
    }

    printf("\nDialing %s\n\n", settings.dial);
    char command[DIAL_COMMAND_SIZE];
    snprintf(command, sizeof command, settings.pulsedial != 0 ? "ATDP%s" : "ATDT%s", settings.dial);
    modem_command(command);
    return modem_response("CONNECT");
}

int16_t answer()
{
    modem_used = 1;
    modem_init();
    printf("\nWaiting for ring...\n\n");
    if (modem_response("RING") == 0) return 0;
    // The first ring is enough; the modem's own ring count (S0) is not used.
    modem_command("ATA");
    return modem_response("CONNECT");
}
