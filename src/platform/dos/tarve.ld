/* One 64 KiB segment for code, data and stack, laid out like a .COM file:
   offset 0 is the PSP, the image starts at 0x100. The MZ header asks DOS to
   start with CS = SS = load segment - 0x10, which is the PSP, so every
   segment register can hold the same value and no relocation is needed. */

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

/* The foreground was measured to use 0.7 KiB up to a game launch; the
   statistics screen's %f and a child's environment block add 2 KiB. */
STACK_SIZE = 3072;
MZ_HEADER_SIZE = 32;

SECTIONS
{
    .header 0 : AT(0)
    {
        SHORT(0x5A4D)                                    /* "MZ" */
        SHORT((MZ_HEADER_SIZE + __image_end - 0x100) % 512) /* bytes in the last page */
        SHORT((MZ_HEADER_SIZE + __image_end - 0x100 + 511) / 512) /* pages */
        SHORT(0)                                         /* relocations */
        SHORT(MZ_HEADER_SIZE / 16)                       /* header paragraphs */
        SHORT((__stack_top - __image_end + 15) / 16)     /* minimum extra paragraphs */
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

    .text 0x100 : AT(MZ_HEADER_SIZE)
    {
        KEEP(*(.startup))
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
        . += STACK_SIZE;
        . = ALIGN(16);
        __stack_top = .;
    }

    /DISCARD/ :
    {
        *(.eh_frame*) *(.comment) *(.note*) *(.fini_array*) *(.dtors*) *(.gnu*)
    }
}

__program_paragraphs = (__stack_top + 15) / 16;

ASSERT(__stack_top <= 0xFFF0, "TARVE.EXE does not fit in one 64 KiB segment")
