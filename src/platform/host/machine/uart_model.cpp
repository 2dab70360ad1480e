// The UART: an 8250 (no FIFO), an early 16550 (FIFO bits read 10, the FIFO
// itself unusable, so it runs as an 8250) and a 16550A (16-byte FIFOs, trigger
// levels, character time-out). What sets them apart is one row each of
// UART_VARIANTS.
//
// Time is the model's own: every event carries the moment it falls, so a
// device thread that wakes late still sends each byte at its proper time, and
// the line falls behind real time rather than losing anything.
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "hw/pic.h"
#include "hw/uart.h"
#include "platform/host/machine/machine_internal.h"
#include "platform/host/machine/machine_time.h"
#include "platform/host/trace/trace.h"

namespace host {

Uart uart;

namespace {

// Indexed by UartModel.
constexpr UartVariant UART_VARIANTS[] = {
    {UartModel::uart_16550a, "16550A", true, true, UART_IIR_FIFO_BITS},
    {UartModel::uart_16550, "16550", true, false, UART_IIR_FIFO_UNUSABLE},
    {UartModel::uart_8250, "8250", false, false, 0},
};
constexpr int UART_VARIANT_COUNT = int(sizeof UART_VARIANTS / sizeof UART_VARIANTS[0]);
static_assert(UART_VARIANTS[int(UartModel::uart_16550a)].model == UartModel::uart_16550a);
static_assert(UART_VARIANTS[int(UartModel::uart_16550)].model == UartModel::uart_16550);
static_assert(UART_VARIANTS[int(UartModel::uart_8250)].model == UartModel::uart_8250);

LineErrorTally tally;
UartCounters counters;
// uart_next_wake_ns runs the model ahead and puts it back: what it sees then
// has not happened, so it goes into no trace.
bool looking_ahead;
constexpr uint8_t ERROR_BITS[4] = {UART_LSR_OE, UART_LSR_PE, UART_LSR_FE, UART_LSR_BI};

void raise_errors(uint8_t bits)
{
    if (!looking_ahead) trace_line_errors(bits, uart.now);
    for (int i = 0; i < 4; i++) {
        if (!(bits & ERROR_BITS[i])) continue;
        tally.raised[i]++;
        if (uart.lsr_errors & ERROR_BITS[i]) tally.merged[i]++;
    }
    uart.lsr_errors |= bits;
}

void clear_errors()
{
    for (int i = 0; i < 4; i++)
        if (uart.lsr_errors & ERROR_BITS[i]) (uart.iir_showed_line_status ? tally.answered : tally.passed_over)[i]++;
    uart.lsr_errors = 0;
}

constexpr uint32_t UART_BASE_RATE = UART_CLOCK_HZ / 16;
constexpr uint32_t BIOS_SPEED = 9600;  // what the BIOS leaves a COM port at
constexpr uint64_t TIMEOUT_CHARS = 4;
// The LCR bits that make the character format.
constexpr uint8_t FORMAT_BITS = UART_LCR_WLEN_MASK | UART_LCR_STOP | UART_LCR_PARITY | UART_LCR_EPAR | UART_LCR_SPAR;

bool loopback() { return uart.mcr & UART_MCR_LOOP; }
int data_bits() { return 5 + (uart.lcr & UART_LCR_WLEN_MASK); }
// With fewer than 8 data bits the top bits never cross the line.
uint8_t word_mask() { return uint8_t((1 << data_bits()) - 1); }
int rx_capacity() { return uart.fifo_enabled ? RX_FIFO_SLOTS : 1; }
int tx_capacity() { return uart.fifo_enabled ? TX_FIFO_SLOTS : 1; }

uint32_t divisor()
{
    uint32_t d = uint32_t(uart.dll) | uint32_t(uart.dlm) << 8;
    return d ? d : 0x10000;  // a divisor of 0 counts as 65536, the slowest
}

// A line that paces itself takes and gives bytes as fast as it can; loopback
// is inside the chip and always runs at the programmed speed.
uint64_t tx_char_ns() { return uart.paced_line && !loopback() ? 0 : uart_char_ns(); }
uint64_t rx_char_ns() { return uart.paced_line ? 0 : uart_char_ns(); }

// ---- Receiver ----------------------------------------------------------------

int rx_slot(int i) { return (uart.rx_head + i) % RX_FIFO_SLOTS; }

// The error bits of a byte show in LSR once it is the next one RBR gives.
void latch_head_errors()
{
    if (uart.rx_count > 0) raise_errors(uart.rx_flags[uart.rx_head]);
}

void clear_receiver()
{
    uart.rx_head = uart.rx_count = 0;
    uart.timeout_pending = false;
}

uint8_t flags_of(uint8_t condition)
{
    uint8_t flags = 0;
    if (condition & LINE_PARITY) flags |= UART_LSR_PE;
    if (condition & LINE_FRAMING) flags |= UART_LSR_FE;
    // A break holds the line at space past the stop bit: a framing error too.
    if (condition & LINE_BREAK) flags |= UART_LSR_BI | UART_LSR_FE;
    return flags;
}

// A byte that finds the receiver full is lost; what the FIFO holds stays.
void receive_unit(HeldByte unit, uint64_t at)
{
    uart.rx_activity_ns = at;
    if (unit.forced_overrun || uart.rx_count >= rx_capacity()) {
        raise_errors(UART_LSR_OE);
        return;
    }
    int slot = rx_slot(uart.rx_count);
    uart.rx_data[slot] = unit.byte & word_mask();
    uart.rx_flags[slot] = flags_of(unit.condition);
    uart.rx_count++;
    if (uart.rx_count == 1) latch_head_errors();
}

uint8_t read_rbr()
{
    if (uart.rx_count == 0) return uart.rbr_last;
    counters.rbr_given++;
    uart.rbr_last = uart.rx_data[uart.rx_head];
    uart.rx_head = (uart.rx_head + 1) % RX_FIFO_SLOTS;
    uart.rx_count--;
    latch_head_errors();
    uart.timeout_pending = false;
    uart.rx_activity_ns = uart.now;
    return uart.rbr_last;
}

bool fifo_has_error()
{
    for (int i = 0; i < uart.rx_count; i++)
        if (uart.rx_flags[rx_slot(i)]) return true;
    return false;
}

// In real mode a byte waits in the line while the handler that will make room
// is on its way: the host being slow must not look like an overrun.
bool receiver_blocked()
{
    if (!uart.hold_for_handler || uart.rx_count < rx_capacity()) return false;
    if (uart.hold[uart.hold_head].forced_overrun) return false;
    // A driver that writes IER 0 and then its enables again (a transmitter
    // kick) has not stopped taking bytes: for a few characters after the
    // receive bit went off the handler still counts as on its way.
    bool rdi = (uart.ier & UART_IER_RDI) ||
               (uart.rdi_off_ns != 0 && uart.now - uart.rdi_off_ns < TIMEOUT_CHARS * uart_char_ns());
    bool routed = rdi && (uart.mcr & UART_MCR_OUT2) && !loopback();
    return routed && !(pic.imr & pic_irq_bit(uart.irq));
}

// The unit as it came off the line, and the faults put into it, in the
// trace at the moment the receiver has it.
void trace_unit(const HeldByte& unit, uint64_t at)
{
    if (unit.from_line) trace_received(unit.line_byte, unit.line_condition, at);
    for (int kind = int(TraceFault::drop); kind <= int(TraceFault::overrun); kind++)
        if (unit.faults & (1u << kind)) trace_fault(TraceFault(kind), unit.line_byte, unit.byte, at);
}

void take_held_byte(uint64_t at)
{
    HeldByte unit = uart.hold[uart.hold_head];
    uart.hold_head = (uart.hold_head + 1) % HOLD_SLOTS;
    uart.hold_count--;
    if (!looking_ahead) trace_unit(unit, at);
    // In loopback the receiver hears only the chip's own transmitter.
    if (!loopback() && !unit.dropped) receive_unit(unit, at);
    uart.rx_free_ns = at;
    if (uart.hold_count > 0) uart.rx_due_ns = at + rx_char_ns();
}

// ---- Transmitter ---------------------------------------------------------------
//
// A byte is handed to the line as soon as nothing can call it back: when it
// enters the shift register, or, with the FIFO on, when it is written into
// the FIFO, whose bytes leave one right after the other. It goes with the
// moment it will have left the shift register; a far end that paces what it
// receives (another emulated UART, which takes each byte a character time
// after the one before) then has every byte of a run at its own moment,
// while the device thread writes the run at once. A clear of the transmit
// FIFO does not call back bytes handed over already.

// Room a run needs in `outbound` at any time: a FIFO's worth and the byte in
// the shift register. A byte does not leave the shift register while less
// is free, so whatever is written meanwhile still finds a slot.
constexpr int COMMIT_RESERVE = TX_FIFO_SLOTS + 1;

bool outbound_room() { return OUTBOUND_SLOTS - uart.out_count > COMMIT_RESERVE; }

void commit_to_line(uint8_t byte, uint64_t due)
{
    if (uart.out_count >= OUTBOUND_SLOTS) return;  // kept out by COMMIT_RESERVE
    int slot = (uart.out_head + uart.out_count) % OUTBOUND_SLOTS;
    uart.outbound[slot] = byte;
    uart.outbound_due_ns[slot] = due;
    uart.out_count++;
}

// During a break the line is held at space and the byte never reaches the
// far end; in loopback the chip's own receiver hears it.
void load_shift_register(uint64_t at)
{
    if (uart.tsr_busy || uart.tx_count == 0) return;
    bool on_line = uart.tx_on_line[uart.tx_head];
    uart.tsr_byte = uart.tx_data[uart.tx_head] & word_mask();
    uart.tx_head = (uart.tx_head + 1) % TX_FIFO_SLOTS;
    uart.tx_count--;
    uart.tsr_busy = true;
    uart.tsr_done_ns = at + tx_char_ns();
    uart.tsr_looped = !on_line && loopback();
    if (!on_line && !uart.tsr_looped && !uart_break()) commit_to_line(uart.tsr_byte, uart.tsr_done_ns);
    if (uart.tx_count == 0) uart.thr_ipending = true;
}

void write_thr(uint8_t value)
{
    if (uart.tx_count < tx_capacity()) {
        int slot = (uart.tx_head + uart.tx_count) % TX_FIFO_SLOTS;
        uart.tx_data[slot] = value;
        uart.tx_on_line[slot] = false;
        if (uart.fifo_enabled && !loopback() && !uart_break()) {
            uint64_t start = uart.tsr_busy ? uart.tsr_done_ns + uint64_t(uart.tx_count) * tx_char_ns() : uart.now;
            commit_to_line(value & word_mask(), start + tx_char_ns());
            uart.tx_on_line[slot] = true;
        }
        uart.tx_count++;
        counters.thr_taken++;
    } else {
        counters.thr_lost++;
        // The 8250's holding register is simply overwritten.
        if (!uart.fifo_enabled) uart.tx_data[uart.tx_head] = value;
    }
    uart.thr_ipending = false;
    load_shift_register(uart.now);
}

void clear_transmitter()
{
    if (uart.tx_count > 0) uart.thr_ipending = true;
    uart.tx_head = uart.tx_count = 0;
}

// The byte has left the shift register.
void finish_shift(uint64_t at)
{
    uart.tsr_busy = false;
    if (uart.tsr_looped) receive_unit(HeldByte{uart.tsr_byte, 0, false, false, false, 0, 0, 0}, at);
    load_shift_register(at);
}

// ---- Modem status ----------------------------------------------------------------

void update_msr()
{
    LineSignals s = uart.line_signals;
    if (loopback()) {
        s.cts = uart.mcr & UART_MCR_RTS;
        s.dsr = uart.mcr & UART_MCR_DTR;
        s.ri = uart.mcr & UART_MCR_OUT1;
        s.dcd = uart.mcr & UART_MCR_OUT2;
    }
    uint8_t now = uint8_t((s.cts ? UART_MSR_CTS : 0) | (s.dsr ? UART_MSR_DSR : 0) | (s.ri ? UART_MSR_RI : 0) |
                          (s.dcd ? UART_MSR_DCD : 0));
    uint8_t was = uart.msr & UART_MSR_STATUS;
    uint8_t changed = now ^ was;
    uint8_t deltas = uart.msr & UART_MSR_ANY_DELTA;
    if (changed & UART_MSR_CTS) deltas |= UART_MSR_DCTS;
    if (changed & UART_MSR_DSR) deltas |= UART_MSR_DDSR;
    if (changed & UART_MSR_DCD) deltas |= UART_MSR_DDCD;
    // RI reports its trailing edge only.
    if ((was & UART_MSR_RI) && !(now & UART_MSR_RI)) deltas |= UART_MSR_TERI;
    uart.msr = uint8_t(now | deltas);
}

// ---- FIFO control ------------------------------------------------------------------

constexpr uint8_t TRIGGER_LEVELS[4] = {1, 4, 8, 14};

void write_fcr(uint8_t value)
{
    const UartVariant& variant = uart_variant(uart.model);
    if (!variant.has_fcr) return;  // the write goes nowhere
    bool enable = value & UART_FCR_ENABLE;
    uart.fifo_bits = enable;
    if (!variant.fifo_works) return;  // IIR reports its FIFO bits, the FIFO stays off
    // Switching the FIFOs on or off empties both.
    if (enable != uart.fifo_enabled) {
        uart.fifo_enabled = enable;
        clear_receiver();
        clear_transmitter();
        uart.purge_pending = 3;
        uart.line_dirty = true;
    }
    if (!enable) return;
    if (value & UART_FCR_CLEAR_RCVR) clear_receiver();
    if (value & UART_FCR_CLEAR_XMIT) clear_transmitter();
    uint8_t purge = uint8_t(((value & UART_FCR_CLEAR_RCVR) ? 1 : 0) | ((value & UART_FCR_CLEAR_XMIT) ? 2 : 0));
    if (purge) {
        uart.purge_pending |= purge;
        uart.line_dirty = true;
    }
    uart.fcr_trigger = TRIGGER_LEVELS[(value & UART_FCR_TRIGGER_MASK) >> UART_FCR_TRIGGER_SHIFT];
    load_shift_register(uart.now);
}

uint8_t read_lsr()
{
    uint8_t lsr = uart.lsr_errors;
    if (uart.rx_count > 0) lsr |= UART_LSR_DR;
    if (uart.tx_count == 0) lsr |= UART_LSR_THRE;
    if (uart.tx_count == 0 && !uart.tsr_busy) lsr |= UART_LSR_TEMT;
    if (uart.fifo_enabled && fifo_has_error()) lsr |= UART_LSR_FIFOE;
    clear_errors();
    return lsr;
}

// ---- What the program set, for the trace --------------------------------------------

// The divisor is whole once the latch is closed again: the bytes written
// one by one are not speeds the line ever ran at.
void speed_programmed()
{
    uart.divisor_written = false;
    uint32_t speed = uart_speed();
    if (speed == uart.traced_speed) return;
    uart.traced_speed = speed;
    trace_speed(speed, uart.now);
}

void trace_lines()
{
    uint8_t lines = uint8_t((uart_dtr() ? 1 : 0) | (uart_rts() ? 2 : 0) | (uart_break() ? 4 : 0));
    if (lines == uart.traced_lines) return;
    uart.traced_lines = lines;
    trace_control(lines & 1, lines & 2, lines & 4, uart.now);
}

// ---- Events -----------------------------------------------------------------------------

uint64_t shift_event()
{
    if (!uart.tsr_busy) return NEVER;
    // A full outbound buffer holds the byte in the shift register: the line is
    // slower than the UART and falls behind, nothing is dropped.
    if (!loopback() && !outbound_room()) return NEVER;
    return uart.tsr_done_ns;
}

uint64_t receive_event()
{
    if (uart.hold_count == 0 || receiver_blocked()) return NEVER;
    return uart.rx_due_ns;
}

uint64_t timeout_event()
{
    if (!uart.fifo_enabled || uart.rx_count == 0 || uart.timeout_pending) return NEVER;
    return uart.rx_activity_ns + TIMEOUT_CHARS * uart_char_ns();
}

}  // namespace

const UartVariant& uart_variant(UartModel model) { return UART_VARIANTS[int(model)]; }

const UartVariant* uart_variant_named(const char* name)
{
    for (const UartVariant& variant : UART_VARIANTS)
        if (!strcasecmp(name, variant.name)) return &variant;
    return nullptr;
}

int uart_variant_count() { return UART_VARIANT_COUNT; }
const UartVariant& uart_variant_at(int index) { return UART_VARIANTS[index]; }

void uart_reset(UartModel model, uint16_t base, int irq)
{
    memset(&uart, 0, sizeof uart);
    tally = LineErrorTally{};
    counters = UartCounters{};
    uart.model = model;
    uart.base = base;
    uart.irq = irq;
    uart.dll = uint8_t(UART_BASE_RATE / BIOS_SPEED);
    uart.fcr_trigger = 1;
    uart.iir = UART_IIR_NO_INT;
    uart.line_dirty = true;
    uart.asked_speed = uart_speed();
}

uint64_t uart_char_ns()
{
    // In half bits: a start bit, the data bits, parity, and 1, 1.5 or 2 stop bits.
    uint64_t bits = uint64_t(data_bits());
    uint64_t halves = 2 + 2 * bits + ((uart.lcr & UART_LCR_PARITY) ? 2 : 0);
    if (!(uart.lcr & UART_LCR_STOP)) halves += 2;
    else halves += bits == 5 ? 3 : 4;
    return halves * divisor() * 1000000000ull / (2ull * UART_BASE_RATE);
}

uint32_t uart_speed() { return UART_BASE_RATE / divisor(); }
bool uart_dtr() { return (uart.mcr & UART_MCR_DTR) && !loopback(); }
bool uart_rts() { return (uart.mcr & UART_MCR_RTS) && !loopback(); }
bool uart_break() { return uart.lcr & UART_LCR_SBC; }

LineFormat uart_format()
{
    LineParity parity = LineParity::none;
    if (uart.lcr & UART_LCR_PARITY) {
        bool even = uart.lcr & UART_LCR_EPAR;
        if (uart.lcr & UART_LCR_SPAR)
            parity = even ? LineParity::space : LineParity::mark;  // stick parity: the bit is ~EPS
        else
            parity = even ? LineParity::even : LineParity::odd;
    }
    uint8_t bits = uint8_t(data_bits());
    uint8_t stop = !(uart.lcr & UART_LCR_STOP) ? 2 : bits == 5 ? 3 : 4;
    return LineFormat{bits, parity, stop};
}

void uart_update_irq()
{
    uint8_t id = UART_IIR_NO_INT;
    if ((uart.ier & UART_IER_RLSI) && uart.lsr_errors)
        id = UART_IIR_RLSI;
    else if ((uart.ier & UART_IER_RDI) && uart.timeout_pending)
        id = UART_IIR_TIMEOUT;
    else if ((uart.ier & UART_IER_RDI) && uart.rx_count >= (uart.fifo_enabled ? uart.fcr_trigger : 1))
        id = UART_IIR_RDI;
    else if ((uart.ier & UART_IER_THRI) && uart.thr_ipending)
        id = UART_IIR_THRI;
    else if ((uart.ier & UART_IER_MSI) && (uart.msr & UART_MSR_ANY_DELTA))
        id = UART_IIR_MSI;
    uint8_t fifo = 0;
    if (uart.fifo_bits) fifo = uart_variant(uart.model).iir_fifo_bits;
    uart.iir = uint8_t(id | fifo);
    // OUT2 gates the chip's interrupt onto the ISA line; loopback forces the
    // OUT2 pin inactive, so the line stays low there.
    bool line = id != UART_IIR_NO_INT && (uart.mcr & UART_MCR_OUT2) && !loopback();
    if (line && !(pic.lines & pic_irq_bit(uart.irq))) counters.raised++;
    pic_set_line(uart.irq, line);
}

uint8_t uart_read(uint16_t offset)
{
    bool dlab = uart.lcr & UART_LCR_DLAB;
    uint8_t value = 0xFF;
    switch (offset) {
    case UART_RBR: value = dlab ? uart.dll : read_rbr(); break;
    case UART_IER: value = dlab ? uart.dlm : uart.ier; break;
    case UART_IIR:
        value = uart.iir;
        // Reading IIR is what acknowledges a THRE interrupt, and only the read
        // that reports it.
        if ((value & UART_IIR_SOURCE) == UART_IIR_THRI) uart.thr_ipending = false;
        switch (value & UART_IIR_SOURCE) {
        case UART_IIR_THRI: counters.served_thri++; break;
        case UART_IIR_RDI: counters.served_rdi++; break;
        case UART_IIR_TIMEOUT: counters.served_timeout++; break;
        case UART_IIR_RLSI: counters.served_rlsi++; break;
        default: break;
        }
        break;
    case UART_LCR: value = uart.lcr; break;
    case UART_MCR: value = uart.mcr; break;
    case UART_LSR: value = read_lsr(); break;
    case UART_MSR:
        value = uart.msr;
        uart.msr &= uint8_t(~UART_MSR_ANY_DELTA);
        break;
    case UART_SCR: value = uart.scr; break;
    default: break;
    }
    uart.iir_showed_line_status = offset == UART_IIR && (value & UART_IIR_SOURCE) == UART_IIR_RLSI;
    uart_update_irq();
    return value;
}

namespace {

// Each change of the line's DTR, RTS, break or (with DLAB clear) speed the
// CPU asks for, so the device step can tell whether every one reached the
// line, or was overtaken by the next change of the same line first.
void count_control_change()
{
    uint8_t lines = uint8_t((uart_dtr() ? 1 : 0) | (uart_rts() ? 2 : 0) | (uart_break() ? 4 : 0));
    uint32_t speed = (uart.lcr & UART_LCR_DLAB) ? uart.asked_speed : uart_speed();
    for (int bit = 0; bit < 3; bit++)
        if ((lines ^ uart.asked_lines) & (1 << bit)) uart.control_asked[bit]++;
    if (speed != uart.asked_speed) uart.control_asked[3]++;
    uart.asked_lines = lines;
    uart.asked_speed = speed;
}

}  // namespace

void uart_write(uint16_t offset, uint8_t value)
{
    bool dlab = uart.lcr & UART_LCR_DLAB;
    switch (offset) {
    case UART_THR:
        if (dlab) {
            uart.dll = value;
            uart.divisor_written = true;
            uart.line_dirty = true;
        } else {
            write_thr(value);
        }
        break;
    case UART_IER:
        if (dlab) {
            uart.dlm = value;
            uart.divisor_written = true;
            uart.line_dirty = true;
        } else {
            if ((uart.ier & UART_IER_RDI) && !(value & UART_IER_RDI)) uart.rdi_off_ns = uart.now ? uart.now : 1;
            uart.ier = value & UART_IER_ALL;
            // Every write with the bit set while THR is empty raises THRE
            // again; drivers restart their transmit chain that way.
            if ((value & UART_IER_THRI) && uart.tx_count == 0) uart.thr_ipending = true;
        }
        break;
    case UART_FCR: write_fcr(value); break;
    case UART_LCR:
        if ((value ^ uart.lcr) & (UART_LCR_SBC | FORMAT_BITS)) uart.line_dirty = true;
        uart.lcr = value;
        if (!(value & UART_LCR_DLAB) && uart.divisor_written) speed_programmed();
        break;
    case UART_MCR:
        uart.mcr = value & UART_MCR_ALL;
        uart.line_dirty = true;
        update_msr();
        break;
    case UART_SCR: uart.scr = value; break;
    default: break;  // LSR and MSR writes are for factory testing
    }
    uart.iir_showed_line_status = false;
    count_control_change();
    trace_lines();
    uart_update_irq();
}

void uart_lines_off(uint64_t at)
{
    // Switched off, the chip drives none of its outputs.
    if (uart.traced_lines) trace_control(false, false, false, at);
    uart.traced_lines = 0;
}

uint64_t uart_next_event_ns()
{
    uint64_t e = shift_event();
    uint64_t r = receive_event();
    uint64_t t = timeout_event();
    if (r < e) e = r;
    if (t < e) e = t;
    return e;
}

namespace {

// Processes the earliest event if it falls at or before t. Returns the
// moment it fell, or NEVER when nothing is due by then.
uint64_t run_next_event(uint64_t t)
{
    uint64_t shift = shift_event(), receive = receive_event(), timeout = timeout_event();
    uint64_t e = shift < receive ? shift : receive;
    if (timeout < e) e = timeout;
    if (e == NEVER || e > t) return NEVER;
    // An event held back (a full receiver, a full outbound buffer) falls
    // when it is let go, not in the past.
    uint64_t at = e > uart.now ? e : uart.now;
    uart.now = at;
    if (e == shift)
        finish_shift(at);
    else if (e == receive)
        take_held_byte(at);
    else
        uart.timeout_pending = true;
    uart_update_irq();
    return at;
}

}  // namespace

void uart_run_until(uint64_t t)
{
    while (run_next_event(t) != NEVER) machine_notify();
    if (t > uart.now) uart.now = t;
}

bool uart_irq_line() { return pic.lines & pic_irq_bit(uart.irq); }

// Runs the model ahead on itself and puts it back: everything but the line
// side's arrays, which the events only read (the hold) or write beyond what
// counts (outbound).
uint64_t uart_next_wake_ns(bool served, int events)
{
    static uint8_t saved[offsetof(Uart, hold)];
    memcpy(saved, &uart, sizeof saved);
    Pic saved_pic = pic;
    LineErrorTally saved_tally = tally;
    UartCounters saved_counters = counters;
    looking_ahead = true;
    if (served) {
        clear_receiver();
        uart.lsr_errors = 0;
        uart.thr_ipending = false;
        uart.msr &= uint8_t(~UART_MSR_ANY_DELTA);
        uart_update_irq();
    }
    bool high = uart_irq_line();
    int out_before = uart.out_count;
    uint64_t wake = NEVER;
    for (int n = 0; n < events; n++) {
        uint64_t at = run_next_event(NEVER - 1);
        if (at == NEVER) break;
        bool now_high = uart_irq_line();
        if ((now_high && !high) || uart.out_count != out_before || n == events - 1) {
            wake = at;
            break;
        }
        high = now_high;
    }
    memcpy(static_cast<void*>(&uart), saved, sizeof saved);
    pic = saved_pic;
    tally = saved_tally;
    counters = saved_counters;
    looking_ahead = false;
    return wake;
}

uint64_t uart_hold_drained_ns(int units)
{
    if (units > uart.hold_count) units = uart.hold_count;
    if (units <= 0) return uart.now;
    uint64_t first = receive_event();
    if (first == NEVER) return NEVER;
    return first + uint64_t(units - 1) * rx_char_ns();
}

bool uart_hold_room() { return uart.hold_count < HOLD_SLOTS; }

void uart_hold_push(HeldByte unit, uint64_t arrival_ns)
{
    // What fell due before the unit came is done first: held units whose
    // moment had passed are in the receiver by then, and a unit that finds
    // the hold empty starts when it came, not right behind them (which
    // would have it received before its sender was through with it).
    uart_run_until(arrival_ns);
    if (uart.hold_count == 0) {
        uint64_t start = arrival_ns > uart.rx_free_ns ? arrival_ns : uart.rx_free_ns;
        uart.rx_due_ns = start + rx_char_ns();
    }
    uart.hold[(uart.hold_head + uart.hold_count) % HOLD_SLOTS] = unit;
    uart.hold_count++;
}

void uart_set_line_signals(LineSignals signals)
{
    uart.line_signals = signals;
    update_msr();
    uart_update_irq();
}

LineErrorTally line_error_tally() { return tally; }
UartCounters uart_counters() { return counters; }
uint8_t uart_pending_errors() { return uart.lsr_errors; }

void print_line_error_tally()
{
    static const char* const names[4] = {"overrun", "parity", "framing", "break"};
    uint8_t pending = uart_pending_errors();
    for (int i = 0; i < 4; i++)
        fprintf(stderr, "tarve: %s errors raised %llu: answered %llu, passed over %llu, merged %llu, pending %d\n",
                names[i], (unsigned long long)tally.raised[i], (unsigned long long)tally.answered[i],
                (unsigned long long)tally.passed_over[i], (unsigned long long)tally.merged[i],
                (pending & ERROR_BITS[i]) ? 1 : 0);
}

}  // namespace host
