/* One 64 KiB segment for code, data and stack, laid out like a .COM file:
   offset 0 is the PSP, the image starts at 0x100. The MZ header asks DOS to
   start with CS = SS = load segment - 0x10, which is the PSP, so every
   segment register can hold the same value and no relocation is needed.

   Three parts, from the bottom:
   - the resident part, up to the stack's top: what runs while a child
     program runs (the UART handlers, NetISR, the framing and the queues,
     running the child) and all writable data;
   - .menu: the code and constant data of everything else (the menus, the
     tools, printf), above the stack. It stays at the menus; run_program
     gives it up while the game runs and reads it back from TARVE.EXE
     afterwards (resident.cpp);
   - .transient: what only start-up runs (named in transient.list), given
     back to DOS at the main menu (end_startup).
   .menu and .transient come last in the file, right after .data, and crt0.S
   moves them above the stack before it clears .bss. Resident code and data
   must not refer to .menu, nor anything but start-up to .transient, which
   NOCROSSREFS_TO holds.

   VELT.EXE is linked with this script too: it has no part to give up, and
   its objects (the runtime as it is, from runtime/, and game/) are all kept
   in the resident part. */

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

/* The foreground's deepest use, measured in DOSBox with TARVE_STACK_REPORT
   (crt0.S paints the stack, the exit counts what was overwritten): 1408
   bytes through a game launch, the child's environment block (1040 bytes,
   on the stack during the EXEC) included; 1492 through the statistics
   screen, the options dialog, talk mode and the DOS shell. That and the 256
   bytes that tests/dos/test_stack.py holds free make 1748. */
STACK_SIZE = 1792;
MZ_HEADER_SIZE = 32;

SECTIONS
{
    .header 0 : AT(0)
    {
        SHORT(0x5A4D)                                    /* "MZ" */
        SHORT((MZ_HEADER_SIZE + __load_end - 0x100) % 512) /* bytes in the last page */
        SHORT((MZ_HEADER_SIZE + __load_end - 0x100 + 511) / 512) /* pages */
        SHORT(0)                                         /* relocations */
        SHORT(MZ_HEADER_SIZE / 16)                       /* header paragraphs */
        SHORT((__entry_stack_top - __load_end + 15) / 16) /* minimum extra paragraphs */
        SHORT(0xFFFF)                                    /* maximum extra paragraphs */
        SHORT(0xFFF0)                                    /* SS: the PSP */
        SHORT(__entry_stack_top)                         /* SP */
        SHORT(0)                                         /* checksum */
        SHORT(_start)                                    /* IP */
        SHORT(0xFFF0)                                    /* CS: the PSP */
        SHORT(0x1C)                                      /* relocation table */
        SHORT(0)                                         /* overlay */
        LONG(0)
    }

    /* Its own section, the one resident code that calls into .transient:
       it runs once, before anything else. */
    .startup 0x100 : AT(MZ_HEADER_SIZE)
    {
        KEEP(*(.startup))
    }

    .text :
    {
        *crt0.S.o(.text .text.*)
        *isr_entry.S.o(.text .text.*)
        *dos_resident.cpp.o(.text .text.*)
        *serial_queue.cpp.o(.text .text.*)
        *serial_uart_isr.cpp.o(.text .text.*)
        *serial_port.cpp.o(.text .text.*)
        *link_framing.cpp.o(.text .text.*)
        *link_netisr.cpp.o(.text .text.*)
        *dos_probe.cpp.o(.text .text.*)
        *libc_string.cpp.o(.text .text.*)
        */runtime/*(.text .text.*)
        */game/*(.text .text.*)
    }

    .data :
    {
        *crt0.S.o(.rodata .rodata.*)
        *isr_entry.S.o(.rodata .rodata.*)
        *dos_resident.cpp.o(.rodata .rodata.*)
        *serial_queue.cpp.o(.rodata .rodata.*)
        *serial_uart_isr.cpp.o(.rodata .rodata.*)
        *serial_port.cpp.o(.rodata .rodata.*)
        *link_framing.cpp.o(.rodata .rodata.*)
        *link_netisr.cpp.o(.rodata .rodata.*)
        *dos_probe.cpp.o(.rodata .rodata.*)
        *libc_string.cpp.o(.rodata .rodata.*)
        */runtime/*(.rodata .rodata.*)
        */game/*(.rodata .rodata.*)
        /* Texts that initialise data: "" in program_path, for one. */
        *(.rodata.str1.1)
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(.init_array .init_array.* .ctors .ctors.*))
        __init_array_end = .;
        *(.data .data.*)
        . = ALIGN(16);
        __image_end = .;
    }

    .bss (NOLOAD) :
    {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
        __bss_end = .;
    }

    .stack (NOLOAD) :
    {
        __stack_bottom = .;
        . += STACK_SIZE;
        . = ALIGN(16);
        __stack_top = .;
    }

    .menu __stack_top : AT(LOADADDR(.data) + SIZEOF(.data))
    {
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(16);
    }

    .transient : AT(LOADADDR(.menu) + (ADDR(.transient) - ADDR(.menu)))
    {
        *(.transient.*)
        . = ALIGN(16);
    }

    .transient_bss (NOLOAD) :
    {
        *(.transient_bss.*)
        . = ALIGN(16);
    }

    /DISCARD/ :
    {
        *(.eh_frame*) *(.comment) *(.note*) *(.fini_array*) *(.dtors*) *(.gnu*)
    }
}

/* Outside the sections, so that crt0.S may name them. */
__moved_start = ABSOLUTE(ADDR(.menu));
__menu_start = ABSOLUTE(ADDR(.menu));
__menu_end = ABSOLUTE(ADDR(.menu) + SIZEOF(.menu));
__transient_start = ABSOLUTE(ADDR(.transient));
__transient_end = ABSOLUTE(ADDR(.transient) + SIZEOF(.transient));
__transient_bss_start = ABSOLUTE(ADDR(.transient_bss));
__program_top = ABSOLUTE(ADDR(.transient_bss) + SIZEOF(.transient_bss));
/* The stack DOS starts TARVE with lies above everything: the image as DOS
   loads it reaches into the place of the stack, and whatever DOS or an
   interrupt pushes before crt0.S has moved the image would land in it. */
__entry_stack_top = __program_top + 256;
__moved_size = __transient_end - __moved_start;
/* Where the menus' and the start-up part lie as DOS loads the file. */
__load_end = __image_end + __moved_size;
/* Where the menus' part lies in TARVE.EXE (the file starts at load address 0). */
__menu_file_offset = ABSOLUTE(LOADADDR(.menu));

__program_paragraphs = (__program_top + 15) / 16;
__resident_paragraphs = (__stack_top + 15) / 16;
__menu_paragraphs = (__menu_end + 15) / 16;

NOCROSSREFS_TO(.menu .text .data)
NOCROSSREFS_TO(.transient .text .data .menu)
NOCROSSREFS_TO(.transient_bss .text .data .menu)

ASSERT(__entry_stack_top <= 0xFFF0, "TARVE.EXE does not fit in one 64 KiB segment")
