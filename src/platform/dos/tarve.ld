/* One 64 KiB segment for code, data and stack, laid out like a .COM file:
   offset 0 is the PSP, the image starts at 0x100. The MZ header asks DOS to
   start with CS = SS = load segment - 0x10, which is the PSP, so every
   segment register can hold the same value and no relocation is needed.

   What only start-up runs (.transient, named in transient.list) comes last
   in the file, right after .data, and crt0.S moves it above the stack before
   it clears .bss; end_startup gives everything above the stack back to DOS.
   Resident code and data must not refer to it, which NOCROSSREFS_TO holds. */

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

/* The foreground's deepest use, measured in DOSBox with TARVE_STACK_REPORT
   (crt0.S paints the stack, the exit counts what was overwritten): 1316
   bytes through a game launch, the child's environment block (1040 bytes,
   on the stack during the EXEC) included; 1364 through the statistics
   screen's %f; 1492 through the DOS shell. tests/dos/test_stack.py holds at
   least 256 bytes free. */
STACK_SIZE = 2048;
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
        SHORT((__program_top - __load_end + 15) / 16)    /* minimum extra paragraphs */
        SHORT(0xFFFF)                                    /* maximum extra paragraphs */
        SHORT(0xFFF0)                                    /* SS: the PSP */
        SHORT(__stack_top)                               /* SP */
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
        *(.text .text.*)
    }

    .data : 
    {
        *(.rodata .rodata.*)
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

    .transient __stack_top : AT(LOADADDR(.data) + SIZEOF(.data))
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
__transient_start = ABSOLUTE(ADDR(.transient));
__transient_end = ABSOLUTE(ADDR(.transient) + SIZEOF(.transient));
__transient_bss_start = ABSOLUTE(ADDR(.transient_bss));
__program_top = ABSOLUTE(ADDR(.transient_bss) + SIZEOF(.transient_bss));
__transient_size = __transient_end - __transient_start;
/* Where the start-up part lies as DOS loads the file. */
__load_end = __image_end + __transient_size;

__program_paragraphs = (__program_top + 15) / 16;
__resident_paragraphs = (__stack_top + 15) / 16;

NOCROSSREFS_TO(.transient .text .data)
NOCROSSREFS_TO(.transient_bss .text .data)

ASSERT(__program_top <= 0xFFF0, "TARVE.EXE does not fit in one 64 KiB segment")
