// The emulated modem's phone book.
#include "platform/host/lines/modem_book.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host {
namespace {

// The digits of a number and the two keys a phone has beside them.
std::string digits_of(const std::string& number)
{
    std::string d;
    for (char c : number) {
        // isdigit is undefined for a negative char, hence the cast.
        if (isdigit(static_cast<unsigned char>(c)) || c == '*' || c == '#') d += c;
    }
    return d;
}

}  // namespace

std::string trimmed(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool PhoneBook::load(const char* path)
{
    FILE* file = fopen(path, "re");
    if (file == nullptr) {
        fprintf(stderr, "tarve: modem: cannot read the phone book %s: %s\n", path, strerror(errno));
        return false;
    }
    char text[512];
    while (fgets(text, sizeof text, file) != nullptr) {
        std::string line = trimmed(std::string(text, strcspn(text, "\r\n")));
        if (line.empty() || line[0] == '#') continue;
        // The first blank, tab or = ends the number: "555-1234=host:23" gives "555-1234" and
        // "host:23". A line without a separator is skipped.
        size_t split = line.find_first_of(" \t=");
        if (split == std::string::npos) continue;
        Entry entry{line.substr(0, split), trimmed(line.substr(split + 1))};
        // Entries keep the file's order, which decides between duplicates; a second load adds
        // behind the first.
        if (!entry.target.empty()) entries_.push_back(entry);
    }
    fclose(file);
    return true;
}

// Compares the number as written with the entries before comparing digits, * and # alone, so an
// exact entry wins over an earlier loose one. "5551234" finds "555-1234" in the second pass.
std::string PhoneBook::target_for(const std::string& number) const
{
    for (const Entry& entry : entries_) {
        if (entry.number == number) return entry.target;
    }
    std::string wanted = digits_of(number);
    // A number with no digits, such as a name, would otherwise match the first entry that has none
    // either.
    if (!wanted.empty()) {
        for (const Entry& entry : entries_) {
            if (digits_of(entry.number) == wanted) return entry.target;
        }
    }
    return number;
}

}  // namespace host
