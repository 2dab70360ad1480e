// The games that come installed with tarve: a program that the DOS path does
// not find on its drive is looked for by its file name in the directory the
// install put the stand-in game in, found from where this binary lies, so
// that an installed tarve runs its game from any game directory, and a
// VELT.EXE of the directory's own still comes first.
#include <climits>
#include <cstring>
#include <string>

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/services/services.h"

namespace host {

bool installed_program(const char* dos_path, std::string* host_path)
{
#ifdef TARVE_GAMES_DIR
    if (dos_path == nullptr) return false;
    const char* name = dos_path;
    for (const char* p = dos_path; *p != 0; ++p)
        if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
    if (*name == 0) return false;

    std::string dir = TARVE_GAMES_DIR;
    if (dir[0] != '/') {
        char self[PATH_MAX];
        ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0) return false;
        self[length] = 0;
        char* slash = strrchr(self, '/');
        if (slash == nullptr) return false;
        *slash = 0;
        dir = std::string(self) + "/" + dir;
    }
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) return false;
    bool found = false;
    // DOS names are found without regard to case, as on a drive.
    while (dirent* entry = readdir(listing)) {
        if (strcasecmp(entry->d_name, name) != 0) continue;
        std::string path = dir + "/" + entry->d_name;
        struct stat status;
        if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0) {
            *host_path = path;
            found = true;
            break;
        }
    }
    closedir(listing);
    return found;
#else
    (void)dos_path;
    (void)host_path;
    return false;
#endif
}

}  // namespace host
