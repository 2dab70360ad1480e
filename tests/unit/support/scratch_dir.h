// A directory of a test's own under /tmp, gone with all it holds when the
// test ends, and the current directory given back as it was found.
#pragma once

#include <string>

class ScratchDir {
public:
    ScratchDir() = default;
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() { remove(); }

    // Makes /tmp/tarve-NAME-XXXXXX and notes the current directory; false
    // when either fails.
    bool make(const char* name);
    // The current directory becomes the scratch directory.
    bool enter() const;
    // Back to the directory found at make(), then the tree removed (without
    // a shell, symbolic links not followed); again does nothing.
    void remove();

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::string start_dir_;
};
