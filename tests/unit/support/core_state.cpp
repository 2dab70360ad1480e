/*
 * Puts the core's global records back to their starting values between tests: settings and link
 * statistics from copies taken before main, the others by clearing them. The remaining functions
 * fit the settings to the emulated UART and pass on the console capture.
 */
#include "support/core_state.h"

#include <string.h>

#include "link/link.h"
#include "modem/modem.h"
#include "platform/host/host.h"
#include "platform/host/machine/machine_internal.h"
#include "serial/queue.h"
#include "serial/uart.h"
#include "settings/settings.h"
#include "support/console_capture.h"

extern uint32_t rx_queue_dropped;

namespace {

// Copied before main runs: settings is constant-initialised, so its
// program-start values are in place by then.
const Settings initial_settings = settings;
const LinkStats initial_stats = link_stats;

}  // namespace

void reset_core_state()
{
    // Comes first, while the settings and the saved vector are still those the test left; they are
    // overwritten further down.
    shutdown_port();
    memset(&rx_queue, 0, sizeof rx_queue);
    memset(&tx_queue, 0, sizeof tx_queue);
    link_stats = initial_stats;
    rx_queue_dropped = 0;
    memset(rx_packet, 0, sizeof rx_packet);
    rx_packet_len = 0;
    escape_pending = 0;
    new_packet = 0;
    unanswered_sends = 0;
    sync_answer = SyncAnswer{};
    net_vector_hooked = 0;
    saved_net_vector = FarPtr{0, 0};
    modem_used = 0;
    uart_is_16550 = 0;
    settings = initial_settings;
    if (host::machine_running()) memset(&net_control_block, 0, sizeof(NetControlBlock));
}

const Settings& program_start_settings() { return initial_settings; }

void settings_for_test_uart(uint32_t baud)
{
    settings.port = host::uart.base;
    settings.irq = int16_t(host::uart.irq);
    settings.baud = baud;
}

void capture_on()
{
    host::capture_console(true);
    (void)test_support::take_console();
}

std::string console_text() { return test_support::take_console(); }
