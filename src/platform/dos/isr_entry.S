// Interrupt entry code of TARVE's three handlers.
//
// A handler can interrupt anything: the game, DOS, the BIOS or TARVE itself.
// The compiled handler code addresses globals through DS and its locals
// through SS, and passes pointers to locals on to functions that read them
// through DS; so it is only sound with SS = DS. Each entry therefore moves to
// a private stack in TARVE's segment before it saves anything: the only bytes
// it leaves on the interrupted program's stack are the CPU's own interrupt
// frame (FLAGS, CS, IP: 6 bytes).
//
// Every general register is saved in full 32-bit width, and all four data
// segment registers, because the interrupted code may be 32-bit aware; the
// direction flag is cleared for the compiled code. IRET restores FLAGS, so
// the interrupt flag and everything else comes back as it was.
//
// None of the handlers is re-entered, nor entered while another one runs:
// the UART handlers run with interrupts disabled until the IRET and send the
// 8259 its EOI last; NetISR is raised by INT, which clears IF, and never
// sets it. So the three share one private stack.

        .code16

        .macro  ENTRY name, target
        .text
        .globl  \name
\name:
        movl    %esp, %cs:\name\()_saved_esp
        movw    %ss, %cs:\name\()_saved_ss
        movw    %cs, %cs:\name\()_stack_seg
        lssl    %cs:\name\()_stack_ptr, %esp
        pushal
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        cld
        calll   \target
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popal
        lssl    %cs:\name\()_saved_esp, %esp
        iret

        .data
        .p2align 2
\name\()_saved_esp:  .long 0
\name\()_saved_ss:   .word 0
        .p2align 2
\name\()_stack_ptr:  .long handler_stack + HANDLER_STACK_SIZE
\name\()_stack_seg:  .word 0
        .endm

        ENTRY   dos_entry_uart_8250, uart_isr_8250
        ENTRY   dos_entry_uart_16550, uart_isr_16550
        ENTRY   dos_entry_net_isr, NetISR

// About twice what the deepest handler was measured to use (60 bytes for a
// UART interrupt, 96 for a NetISR command, frames and saved registers
// included).
        .set    HANDLER_STACK_SIZE, 256
        .bss
        .p2align 4
handler_stack:
        .skip   HANDLER_STACK_SIZE

        .section .note.GNU-stack, "", @progbits
