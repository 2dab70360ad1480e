// Raises TARVE's software interrupt with every general register, ES, FS and
// GS set to known patterns, and checks what comes back; measures how much of
// the caller's stack the interrupt used.

        .code16
        .text
        .globl  velt_raise
// void velt_raise(void): results in velt_register_faults (a bit for each
// register that came back changed) and velt_stack_used (bytes).
velt_raise:
        pushal
        pushw   %es
        pushw   %fs
        pushw   %gs
        movl    %esp, velt_saved_esp
        // A timer tick between the marking and the INT would count as the
        // handler's; the interrupt flag comes back on at the end.
        cli

        // The bytes below the stack pointer get a mark; after the interrupt
        // the lowest byte without it shows how deep the handler went.
        movl    %esp, %edi
        subl    $STACK_PROBE, %edi
        movl    $STACK_PROBE, %ecx
        movb    $0xA5, %al
        rep stosb

        movw    $0x1234, %ax
        movw    %ax, %es
        movw    $0x2345, %ax
        movw    %ax, %fs
        movw    $0x3456, %ax
        movw    %ax, %gs
        movl    $0xA1B2C3D4, %eax
        movl    $0xB2C3D4E5, %ebx
        movl    $0xC3D4E5F6, %ecx
        movl    $0xD4E5F607, %edx
        movl    $0xE5F60718, %esi
        movl    $0xF6071829, %edi
        movl    $0x0718293A, %ebp
        .byte   0xCD            // INT n, n patched by velt_set_vector
velt_vector:
        .byte   0x60

        // Compare without touching a register before it is looked at; faults
        // of all calls add up.
        cmpl    $0xA1B2C3D4, %eax
        je      1f
        orl     $0x01, %cs:velt_register_faults
1:      cmpl    $0xB2C3D4E5, %ebx
        je      1f
        orl     $0x02, %cs:velt_register_faults
1:      cmpl    $0xC3D4E5F6, %ecx
        je      1f
        orl     $0x04, %cs:velt_register_faults
1:      cmpl    $0xD4E5F607, %edx
        je      1f
        orl     $0x08, %cs:velt_register_faults
1:      cmpl    $0xE5F60718, %esi
        je      1f
        orl     $0x10, %cs:velt_register_faults
1:      cmpl    $0xF6071829, %edi
        je      1f
        orl     $0x20, %cs:velt_register_faults
1:      cmpl    $0x0718293A, %ebp
        je      1f
        orl     $0x40, %cs:velt_register_faults
1:      cmpl    %cs:velt_saved_esp, %esp
        je      1f
        orl     $0x80, %cs:velt_register_faults
1:      movw    %es, %ax
        cmpw    $0x1234, %ax
        je      1f
        orl     $0x100, %cs:velt_register_faults
1:      movw    %fs, %ax
        cmpw    $0x2345, %ax
        je      1f
        orl     $0x200, %cs:velt_register_faults
1:      movw    %gs, %ax
        cmpw    $0x3456, %ax
        je      1f
        orl     $0x400, %cs:velt_register_faults
1:      movw    %ds, %ax
        movw    %cs, %bx
        cmpw    %bx, %ax
        je      1f
        orl     $0x800, %cs:velt_register_faults
1:
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movl    %cs:velt_saved_esp, %esp

        movl    %esp, %edi
        subl    $STACK_PROBE, %edi
        movl    $STACK_PROBE, %ecx
        movb    $0xA5, %al
        repe scasb
        // ECX counts the marked bytes above the first changed one, plus it.
        je      2f
        incl    %ecx
2:      cmpl    %cs:velt_stack_used, %ecx
        jbe     3f
        movl    %ecx, %cs:velt_stack_used
3:      sti
        popw    %gs
        popw    %fs
        popw    %es
        popal
        retl

        .globl  velt_set_vector
// void velt_set_vector(uint8_t vector), the vector in AL (-mregparm=3)
velt_set_vector:
        movb    %al, %cs:velt_vector
        jmp     4f              // a jump lets the prefetch queue see the new byte
4:      retl

        .set    STACK_PROBE, 128

        .data
        .p2align 2
        .globl  velt_register_faults
        .globl  velt_stack_used
velt_register_faults:   .long 0
velt_stack_used:        .long 0
velt_saved_esp:         .long 0

        .section .note.GNU-stack, "", @progbits
