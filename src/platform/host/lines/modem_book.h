// The emulated modem's phone book: the numbers ATD knows, each with the
// HOST:PORT that answers it.
//
// A file of one entry a line, "NUMBER HOST:PORT" (a blank or '=' between the
// two); lines starting with '#' are comments.
#pragma once

#include <string>
#include <vector>

namespace host {

class PhoneBook {
public:
    // Adds the file's entries; false, with a message on standard error, when
    // it cannot be read.
    bool load(const char* path);
    // Where a dialled number goes: the first entry written as dialled, else
    // the first that matches it digit for digit (555-0100 is 5550100), else
    // the number itself, which may be a HOST:PORT.
    std::string target_for(const std::string& number) const;

private:
    struct Entry {
        std::string number;
        std::string target;  // HOST:PORT
    };
    std::vector<Entry> entries_;
};

// Text without its leading and trailing blanks and tabs.
std::string trimmed(const std::string& text);

}  // namespace host
