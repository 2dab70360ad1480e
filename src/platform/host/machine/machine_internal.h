// The emulated PC's machine side, inside the host layer: real-mode memory
// layout, the 8259, the UART model and the clock that moves them.
//
// Locking: every field below belongs to the device lock. The device thread
// takes it around its steps; the CPU takes it around each port access, and
// marks the access (cpu_in_device) so that an interrupt signal that comes
// meanwhile only notes the request, which the end of the access serves: the
// interrupt entry never waits for a lock its own thread holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hw/uart.h"
#include "platform/host/host.h"
#include "platform/host/lines/line.h"
#include "platform/platform.h"

namespace host {

// ---- Real-mode memory layout --------------------------------------------------

constexpr uint16_t BIOS_SEGMENT = 0xF000;
constexpr uint16_t BIOS_IRQ_DEFAULT = 0xE000;  // pushes AX, sends a non-specific EOI, IRET
constexpr uint16_t BIOS_IRET = 0xE010;         // a lone IRET
constexpr uint16_t BIOS_CONFIG_TABLE = 0xE6F5; // INT 15h AH=C0h table, where IBM's BIOS keeps it

// Other resident programs' code, for TARVE_IVT's busy vectors.
constexpr uint16_t RESIDENT_SEGMENT = 0x0070;

constexpr uint16_t DEFAULT_LOAD_SEGMENT = 0x0B00;
// TARVE's image at the load segment: a 256-byte prefix as DOS gives a
// program, the interrupt entry stubs, then the control block.
constexpr uint16_t ENTRY_STUB_OFFSET = 0x0100;
constexpr uint16_t ENTRY_STUB_SIZE = 0x10;
constexpr uint16_t CONTROL_BLOCK_OFFSET = 0x0200;

// The load segment in force (TARVE_LOAD_SEGMENT, read once per process).
uint16_t load_segment();
// Lays out the vector table, the BIOS and TARVE's image afresh.
void memory_reset();
// The BIOS's handler for hardware interrupts nobody else took.
bool is_bios_irq_default(FarPtr p);
// TARVE_BUS=mca: the machine has a Micro Channel bus.
bool bus_is_mca();
// The card plug_bus_device put on the bus, if it answers at `port`.
BusDevice* bus_device_at(uint16_t port);

// ---- 8259 ----------------------------------------------------------------------

struct Pic {
    uint8_t irr;     // requests latched by a rising edge, not yet acknowledged
    uint8_t isr;     // in service, until an EOI
    uint8_t imr;     // a set bit masks its line
    uint8_t lines;   // the levels of the eight request lines as they stand
    uint8_t lowest;  // the level with the lowest priority (7 after reset)
    bool read_isr;   // OCW3: a read of port 0x20 gives ISR instead of IRR
};

extern Pic pic;

void pic_reset();
void pic_set_line(int irq, bool high);
// The request the 8259 would hand the CPU now, or -1.
int pic_pending();
// INTA: moves the pending request to in-service and gives its vector, or -1.
int pic_acknowledge();
uint8_t pic_read(uint16_t port);
void pic_write(uint16_t port, uint8_t value);

// ---- UART ----------------------------------------------------------------------

// One unit waiting to enter the receiver, with what fault injection made of
// it. Each unit takes the receiver a character time; the trace records the
// line's unit as it came at the moment the receiver is through with it.
struct HeldByte {
    uint8_t byte;
    uint8_t condition;    // LINE_* bits
    bool forced_overrun;  // injected: arrives as if the FIFO were full
    bool dropped;         // injected: lost on the way, the receiver gets nothing
    bool from_line;       // a unit of the line (not a break injected in front)
    uint8_t faults;       // the faults injected into it, bit 1 << TraceFault
    // As it came off the line.
    uint8_t line_byte, line_condition;
};

// What sets one UART variant apart from the others, and the name TARVE_UART
// gives it.
struct UartVariant {
    UartModel model;
    const char* name;
    bool has_fcr;           // FCR is decoded (on the 8250 a write goes nowhere)
    bool fifo_works;        // FCR can switch the FIFOs on (the 16550's stay off)
    uint8_t iir_fifo_bits;  // what IIR's top bits read once FCR bit 0 was set
};

const UartVariant& uart_variant(UartModel model);
// The variant TARVE_UART names (in any case), or null.
const UartVariant* uart_variant_named(const char* name);
// Every variant, in the order TARVE_UART's message names them.
int uart_variant_count();
const UartVariant& uart_variant_at(int index);

constexpr int RX_FIFO_SLOTS = UART_FIFO_DEPTH;
constexpr int TX_FIFO_SLOTS = UART_FIFO_DEPTH;
constexpr int HOLD_SLOTS = 4096;
constexpr int OUTBOUND_SLOTS = 4096;

struct Uart {
    UartModel model;
    uint16_t base;
    int irq;

    uint8_t ier, lcr, mcr, scr, dll, dlm;
    uint8_t fcr_trigger;     // receive trigger level, 1 / 4 / 8 / 14
    bool fifo_enabled;       // the FIFOs are in use (16550A only)
    bool fifo_bits;          // IIR reports the FIFO bits (FCR bit 0 was set on a 16550 / 16550A)
    uint8_t lsr_errors;      // OE PE FE BI latched until LSR is read
    uint8_t msr;             // signal bits and deltas
    uint8_t iir;             // as last computed
    // The hidden THRE latch: THR became empty and nobody has seen it yet.
    bool thr_ipending;
    bool timeout_pending;
    uint64_t rx_activity_ns;  // last byte into or out of the receive FIFO

    uint8_t rx_data[RX_FIFO_SLOTS];
    uint8_t rx_flags[RX_FIFO_SLOTS];  // PE FE BI of each byte
    int rx_head, rx_count;
    uint8_t rbr_last;  // what RBR reads when the receiver is empty

    uint8_t tx_data[TX_FIFO_SLOTS];
    bool tx_on_line[TX_FIFO_SLOTS];  // handed to the line when it was written
    int tx_head, tx_count;
    bool tsr_busy;
    bool tsr_looped;          // the byte in the shift register goes to our own receiver
    uint8_t tsr_byte;
    uint64_t tsr_done_ns;

    // The line side, drained and filled by the device step (the arrays are
    // at the end of the record, the rest of it is the model's state).
    int hold_head, hold_count;
    uint64_t rx_due_ns;       // when the held byte at hold_head has been received
    uint64_t rx_free_ns;      // when the receiver finished its last byte
    int out_head, out_count;
    bool line_dirty;          // DTR, RTS, break, speed, format or a purge changed
    // The line's DTR, RTS and break (bits 0 to 2) and speed as the CPU last
    // set them (the speed once DLAB is clear again), and how many times
    // each of the four has changed since a step last gave them to the line.
    uint8_t asked_lines;
    uint32_t asked_speed;
    uint32_t control_asked[4];
    // FIFO clears the line has not heard of yet: 1 receive, 2 transmit.
    uint8_t purge_pending;
    LineSignals line_signals;
    bool paced_line;          // the line paces itself: no holding back to the programmed speed
    bool hold_for_handler;    // real mode: a full receiver waits for the handler instead of overrunning
    uint64_t rdi_off_ns;      // when IER's receive bit was last cleared (0: never)
    uint64_t now;             // the moment the model has been brought up to
    // The last register access was an IIR read that identified line status.
    bool iir_showed_line_status;
    // For the trace: a divisor byte was written since DLAB was set; the
    // control lines (trace bits) and the speed as last recorded (0: none).
    bool divisor_written;
    uint8_t traced_lines;
    uint32_t traced_speed;

    HeldByte hold[HOLD_SLOTS];
    // Bytes on their way to the far end, each with the moment it has left
    // the shift register on the machine's clock.
    uint8_t outbound[OUTBOUND_SLOTS];
    uint64_t outbound_due_ns[OUTBOUND_SLOTS];
};

// What became of each line error the receiver raised, for soak runs: every
// error is merged (raised while the same bit was still unread), answered (LSR
// read right after IIR identified line status: a handler serving it),
// passed over (cleared by any other LSR read) or still pending.
// Index: 0 overrun, 1 parity, 2 framing, 3 break.
struct LineErrorTally {
    uint64_t raised[4], merged[4], answered[4], passed_over[4];
};
LineErrorTally line_error_tally();
uint8_t uart_pending_errors();
void print_line_error_tally();

// What the chip itself did since reset, for measurements that must not take
// the driver's word for it.
struct UartCounters {
    uint64_t thr_taken;   // bytes written to THR that the transmitter took
    uint64_t thr_lost;    // bytes written to a full THR (overwritten) or a full FIFO (dropped)
    uint64_t rbr_given;   // bytes read from RBR that the receiver held
    uint64_t raised;      // times the interrupt line rose
    // IIR readings that identified a source: what a handler served.
    uint64_t served_thri, served_rdi, served_timeout, served_rlsi;
};
UartCounters uart_counters();

extern Uart uart;

void uart_reset(UartModel model, uint16_t base, int irq);
uint8_t uart_read(uint16_t offset);
void uart_write(uint16_t offset, uint8_t value);
// Processes every event due up to t (bytes leaving, bytes arriving, time-outs).
void uart_run_until(uint64_t t);
uint64_t uart_next_event_ns();
// The first moment after the model's present at which, with no register
// access meanwhile, the UART raises its interrupt line or hands the line a
// byte: what the device thread wakes for. Every other event (a byte moving
// from the line into a FIFO below its trigger level, a byte leaving the
// shift register) falls unseen and is brought up to date by the next access.
// `served`: as if the handler had just cleared every condition the UART
// shows; a handler that clears them later can only make the next rise later.
// Looks at most `events` events ahead and gives the moment it got to then.
uint64_t uart_next_wake_ns(bool served, int events);
// The earliest moment at which the hold has given `units` more units to the
// receiver, or UINT64_MAX while it gives none (the receiver waits for the
// handler).
uint64_t uart_hold_drained_ns(int units);
// Whether the UART's interrupt line is high.
bool uart_irq_line();
// Nanoseconds one character takes with the programmed divisor and LCR.
uint64_t uart_char_ns();
uint32_t uart_speed();
bool uart_dtr();
bool uart_rts();
bool uart_break();
// The character format LCR programs.
LineFormat uart_format();
// The machine is switched off: the trace sees DTR, RTS and break drop.
void uart_lines_off(uint64_t at);
// The line side: a unit from the far end, new signal levels.
bool uart_hold_room();
void uart_hold_push(HeldByte unit, uint64_t arrival_ns);
void uart_set_line_signals(LineSignals signals);
// Recomputes IIR and drives the IRQ line; every change ends here.
void uart_update_irq();

// ---- Fault injection (faults.cpp) ------------------------------------------

struct FaultCounts {
    uint64_t dropped, corrupted, framing, parity, breaks, overruns;
};

// TARVE_FAULTS syntax: "drop:P,corrupt:P,framing:P,parity:P,break:P,overrun_burst:P",
// P the chance per received byte; "after:N" lets the first N received bytes
// through untouched. A byte lost to an overrun burst gets no framing or parity
// error (nobody could see it). False on a bad value (printed to stderr).
bool configure_faults(const char* spec, uint64_t seed);
bool faults_active();
// Applies the configured faults to one byte from the line. Returns the
// number of units (2 when a break was put in front of it; a dropped byte is
// a unit that gives the receiver nothing).
int inject_faults(LineByte in, HeldByte* out);
FaultCounts fault_counts();
void print_fault_counts();

// ---- Late wakes ---------------------------------------------------------------

// Every wait in the machine has an event that ends it and a fallback timeout
// that covers for a lost event. A wait that ends by its timeout and then
// finds work that should have woken it was late: the program still works,
// only slower, so these counts are what shows it. A timeout that finds
// nothing to do (an idle line, a game's own wait for the far end) is no
// late wake.
struct LateCounts {
    // The game rang the doorbell and was not heard until a timeout of the
    // foreground or of the device thread lent the CPU.
    std::atomic<uint64_t> doorbell_ring{0};
    // The game's wait for an answer ended by its own fallback timeout with
    // the answer there and no wake from TARVE (the game keeps the count in
    // the doorbell; copied here when each child ends).
    std::atomic<uint64_t> doorbell_answer{0};
    // The CPU was lent with an interrupt request waiting, which the device
    // thread found only at its idle look.
    std::atomic<uint64_t> lent_cpu{0};
    // The device thread's idle look found bytes or a control change the CPU
    // had made without waking it.
    std::atomic<uint64_t> line_look{0};
    // A DTR, RTS, break or speed change that reached the line after the
    // step it was made in: found by an idle look, or (stepped mode) overtaken
    // by the next change before a step gave it to the line.
    std::atomic<uint64_t> control_change{0};
};
extern LateCounts late_counts;
// With the CPU lent: the device thread's work runs after an idle look
// (its wait ended by the timeout, with nobody having asked for it).
extern std::atomic<bool> lent_after_idle_look;
// How often the device thread, lent the CPU, was woken by the lent
// descriptor: a wake the lender's own wait then need not see.
extern std::atomic<uint64_t> lent_wakes_heard;

// ---- The machine ------------------------------------------------------------------

// machine_start with a line built by the caller (a test's); the machine owns
// it and deletes it at machine_stop.
void machine_start_on_line(const MachineOptions& options, Line* line);
bool machine_running();
// The CPU's interrupt flag.
bool interrupts_enabled();
bool machine_stepped();

// Asks the scheduler for a short slice for a thread (0: this one) that
// must run the moment it is woken.
void ask_short_slice(pid_t thread);

// Called with the device lock held after a change that can raise a request.
void machine_notify();
// The same in two halves, so that the signal can go after the lock is let
// go: what to do (device lock held), then doing it. With the CPU lent the
// request is left for the device thread, which takes it after its step,
// unless lent_takes_it is false (the device thread found it cannot).
enum class Kick : uint8_t { none, idle_fd, signal };
Kick notify_decision(bool lent_takes_it = true);
void notify_action(Kick kick);
// The interrupt entry: acknowledges and serves every request the 8259 holds.
void interrupt_entry();

}  // namespace host
