// Start-up, the menus and the one way out.
#pragma once

// tarve_main, the program's entry, is in platform/core_entry.h.
void show_usage();

// TARVE's own program path, as the platform passed it (argument 0).
extern const char* program_path;

// Releases what the program took and ends it: exit code 0 without a message,
// 1 with one.
[[noreturn]] void error_exit(const char* format, ...) __attribute__((format(printf, 1, 2)));
