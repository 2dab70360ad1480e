// Facts of the PC and of DOS that TARVE's core and the emulated PC both use,
// each defined once here.
#pragma once

#include <cstdint>

// The x86 IRET instruction: a vector whose handler begins with it is one
// nobody uses.
constexpr uint8_t IRET_OPCODE = 0xCF;

// The BIOS system configuration table (INT 15h AH=C0h): the offset of its
// first feature byte, and that byte's bit for a Micro Channel bus.
constexpr uint16_t BIOS_CONFIG_FEATURE_1 = 5;
constexpr uint8_t BIOS_FEATURE_MICRO_CHANNEL = 0x02;

// The character the BIOS keyboard services (INT 16h, INT 21h AH=07h) give
// for the Escape key.
constexpr uint8_t KEY_ESCAPE = 27;

// DOS error numbers, as INT 21h returns them in AX with carry set.
constexpr int DOS_FILE_NOT_FOUND = 2;
constexpr int DOS_PATH_NOT_FOUND = 3;
constexpr int DOS_ACCESS_DENIED = 5;
constexpr int DOS_NOT_ENOUGH_MEMORY = 8;
constexpr int DOS_BAD_ENVIRONMENT = 10;
constexpr int DOS_BAD_FORMAT = 11;
constexpr int DOS_INVALID_DRIVE = 15;
