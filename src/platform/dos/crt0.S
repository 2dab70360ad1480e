// Start-up of a TARVE DOS program and the one DOS call that cannot be made
// from C++: EXEC, which may return with every register but CS:IP changed.
//
// The compiler's 16-bit code is 32-bit code with size prefixes: it calls with
// calll/retl, addresses memory with 32-bit registers and expects the upper
// half of ESP to be zero, DS = ES = SS and the direction flag clear.

        .code16
        .section .startup, "ax"
        .globl  _start
_start:
        // DOS starts us with CS = SS = PSP (the header says so) and DS = ES
        // = PSP as always, on a stack above the whole image (tarve.ld).
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movzwl  %sp, %esp

        // The menus' and the start-up part were loaded where .bss begins: up
        // above the stack with them, last byte first, since the two places
        // may overlap.
        movw    $__moved_size, %cx
        movw    $__load_end - 1, %si
        movw    $__transient_end - 1, %di
        std
        rep movsb
        cld
        // Now onto TARVE's own stack (DOS started us on one above it all).
        movl    $__stack_top, %esp

        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        movw    $__transient_bss_start, %di
        movw    $__program_top, %cx
        subw    %di, %cx
        rep stosb

        // The stack below SP gets a pattern, so that the deepest use can be
        // told at the exit (stack_high_water).
        movw    $__stack_bottom, %di
        movw    %sp, %cx
        subw    %di, %cx
        movb    $0xA5, %al
        rep stosb

        // Give back everything above the start-up part, so that children
        // find it.
        movw    $__program_paragraphs, %bx
        movb    $0x4A, %ah
        int     $0x21

        movl    $__init_array_start, %esi
1:      cmpl    $__init_array_end, %esi
        jae     2f
        pushl   %esi
        calll   *(%esi)
        popl    %esi
        addl    $4, %esi
        jmp     1b
2:
        calll   dos_start
        // dos_start ends the process; should it come back, end it here.
        movw    $0x4C01, %ax
        int     $0x21

// int dos_exec(const char* path, void* parameter_block), arguments in EAX
// and EDX (-mregparm=3). INT 21h AX=4B00h. 0 when the child ran, else the
// DOS error number.
        .text
        .globl  dos_exec
dos_exec:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        movl    %edx, %ebx
        movl    %eax, %edx
        movl    %esp, %cs:exec_saved_esp
        movw    %ss, %cs:exec_saved_ss
        movw    $0x4B00, %ax
        int     $0x21
        // Early DOS versions return with SS:SP of their own.
        lssl    %cs:exec_saved_esp, %esp
        jc      3f
        xorl    %eax, %eax
        jmp     4f
3:      movzwl  %ax, %eax
4:      popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        retl

// void dos_interrupt(DosRegs* regs, uint8_t vector), arguments in EAX and
// EDX: INT 10h, 15h, 16h or 21h with AX BX CX DX SI DI ES from the record
// (ES 0: our own) and the results, carry and zero flag back into it. Some
// BIOS services change BP, which is saved.
        .globl  dos_interrupt
dos_interrupt:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        pushw   %es
        movw    %ax, %cs:call_regs
        movb    %dl, %cs:call_vector
        movw    %ax, %bx
        movw    12(%bx), %ax
        testw   %ax, %ax
        jnz     5f
        movw    %ds, %ax
5:      movw    %ax, %es
        movw    0(%bx), %ax
        movw    4(%bx), %cx
        movw    6(%bx), %dx
        movw    8(%bx), %si
        movw    10(%bx), %di
        movw    2(%bx), %bx
        cmpb    $0x21, %cs:call_vector
        je      6f
        cmpb    $0x16, %cs:call_vector
        je      7f
        cmpb    $0x10, %cs:call_vector
        je      8f
        int     $0x15
        jmp     9f
6:      int     $0x21
        jmp     9f
7:      int     $0x16
        jmp     9f
8:      int     $0x10
9:      pushfw
        pushw   %bx
        movw    %cs:call_regs, %bx
        movw    %ax, 0(%bx)
        popw    %ax
        movw    %ax, 2(%bx)
        movw    %cx, 4(%bx)
        movw    %dx, 6(%bx)
        movw    %si, 8(%bx)
        movw    %di, 10(%bx)
        movw    %es, 12(%bx)
        popw    %ax
        movb    %al, %dl
        andb    $0x01, %dl
        movb    %dl, 14(%bx)
        shrb    $6, %al
        andb    $0x01, %al
        movb    %al, 15(%bx)
        popw    %es
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        retl

// Ctrl-C (INT 23h) and Ctrl-Break (INT 1Bh) land here while TARVE holds
// the UART and the game's vector: ending the process then would leave the
// vectors pointing into freed memory.
        .globl  dos_ignore_interrupt
dos_ignore_interrupt:
        iret

        .data
        .p2align 2
exec_saved_esp: .long 0
exec_saved_ss:  .word 0
call_regs:      .word 0
call_vector:    .byte 0

        .section .note.GNU-stack, "", @progbits
