/*
 * Creates and deletes a scratch directory tree, with a non-empty path_ as the sign that one
 * exists.
 */
#include "support/scratch_dir.h"

#include <ftw.h>
#include <stdio.h>
#include <unistd.h>

#include <climits>

namespace {

int remove_entry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

}  // namespace

bool ScratchDir::make(const char* name)
{
    remove();
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) return false;
    std::string pattern = std::string("/tmp/tarve-") + name + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so pattern then holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) return false;
    start_dir_ = here;
    path_ = pattern;
    return true;
}

bool ScratchDir::enter() const { return !path_.empty() && chdir(path_.c_str()) == 0; }

void ScratchDir::remove()
{
    if (path_.empty()) return;
    if (chdir(start_dir_.c_str()) != 0) perror(start_dir_.c_str());
    // FTW_DEPTH visits contents before their directory, which ::remove could not delete while
    // filled.
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    path_.clear();
}
