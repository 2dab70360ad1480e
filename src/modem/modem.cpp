// AT commands to the modem, the response lines it sends back, its set-up
// strings and the hang-up.
//
// The modem is driven in the operator's view: every command and every line the
// modem sends is shown on the console, and ESC ends any wait.
#include "modem/modem.h"

#include <stdio.h>
#include <string.h>

#include "hw/pc.h"
#include "hw/uart.h"
#include "platform/platform.h"
#include "serial/queue.h"
#include "settings/settings.h"

namespace {

constexpr int RESPONSE_SIZE = 80;  // 79 characters and the terminator
constexpr uint16_t CHARACTER_PACE_MS = 20;
constexpr uint16_t HANG_UP_PAUSE_MS = 1250;

// Empties rx_queue: whatever the modem said is of no further interest.
void drain_received()
{
    while (serial_get_byte() != -1) {
    }
}

void set_dtr(bool on)
{
    // Only the foreground writes MCR; the UART handler never touches it.
    uint16_t mcr = settings.port + UART_MCR;
    uint8_t value = port_in(mcr);
    value = on ? uint8_t(value | UART_MCR_DTR) : uint8_t(value & ~UART_MCR_DTR);
    port_out(mcr, value);
}

// Collects one response line into line (at most RESPONSE_SIZE - 1
// characters). Returns false when the operator pressed ESC.
bool receive_line(char* line)
{
    int length = 0;
    for (;;) {
        // The keyboard first: a waiting key is always dealt with before the line.
        if (key_ready()) {
            if ((read_key() & 0xFF) == KEY_ESCAPE) return false;
            continue;
        }
        int16_t byte = serial_get_byte();
        if (byte < 0) continue;
        // A full line ends at the next byte, which is lost with it.
        if (byte == '\n' || length == RESPONSE_SIZE - 1) break;
        if (byte < ' ') continue;
        line[length++] = char(byte);
    }
    line[length] = '\0';
    return true;
}

}  // namespace

void modem_command(const char* text)
{
    printf("Modem command : %s\n", text);
    // Many modems lose characters that arrive faster than they parse them.
    for (const char* c = text; *c != '\0'; c++) {
        serial_write(reinterpret_cast<const uint8_t*>(c), 1);
        delay_ms(CHARACTER_PACE_MS);
    }
    static const uint8_t carriage_return = '\r';
    serial_write(&carriage_return, 1);
}

int16_t modem_response(const char* expected)
{
    size_t expected_length = strlen(expected);
    for (;;) {
        printf("Modem response: ");
        char line[RESPONSE_SIZE];
        if (!receive_line(line)) {
            printf("\nModem response aborted.\n");
            hang_up();
            return 0;
        }
        printf("%s\n", line);
        // strncmp stops at the line's end, so a shorter line never matches.
        if (strncmp(line, expected, expected_length) == 0) return 1;
    }
}

void modem_init()
{
    if (settings.init1[0] != '\0') {
        modem_command(settings.init1);
        if (modem_response("OK") == 0) return;
    }
    if (settings.init2[0] != '\0') {
        modem_command(settings.init2);
        modem_response("OK");
    }
}

void hang_up()
{
    printf("\n");
    printf("\nDropping DTR\n");
    // A modem set to follow DTR (&D2) hangs up and returns to command state.
    set_dtr(false);
    delay_ms(HANG_UP_PAUSE_MS);
    set_dtr(true);
    // For a modem that does not follow DTR: the escape to command state
    // after a pause, then the hang-up command.
    modem_command("+++");
    delay_ms(HANG_UP_PAUSE_MS);
    if (settings.hangup[0] != '\0') {
        modem_command(settings.hangup);
    } else {
        printf("Warning: No HANGUP= string in MODEM.CFG file. Using default.\n");
        modem_command("ATH0");
    }
    delay_ms(HANG_UP_PAUSE_MS);
    drain_received();
}
