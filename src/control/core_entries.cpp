// The core's entry points as one table, for a platform that calls them
// through it (platform/core_entry.h).
#include "platform/core_entry.h"

#include "serial/queue.h"

namespace {

int16_t transmit_backlog() { return load(tx_queue.size); }

}  // namespace

constexpr CoreEntries core_entries = {
    {uart_isr_8250, uart_isr_16550, NetISR},
    transmit_backlog,
};
static_assert(core_handler(core_entries, Handler::uart_8250) == uart_isr_8250 &&
              core_handler(core_entries, Handler::uart_16550) == uart_isr_16550 &&
              core_handler(core_entries, Handler::net_isr) == NetISR);
