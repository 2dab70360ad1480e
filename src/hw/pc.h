// Facts of the PC and of DOS that TARVE's core and the emulated PC both use,
// each defined once here.
#pragma once

#include <cstdint>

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
