// DOS's clock, environment, drives and directories on the host.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hw/pc.h"
#include "platform/host/host.h"
#include "platform/host/services/services.h"
#include "platform/platform.h"

namespace host {
namespace {

// INT 21h AH=47h fills 64 bytes: the longest current directory DOS keeps.
constexpr size_t DOS_DIR_MAX = 63;

bool wall_clock = false;

// ---- Drives ------------------------------------------------------------------

struct Drive {
    std::string root;              // host directory, empty: no such drive
    std::vector<std::string> dir;  // current directory, as the host spells its names
};

Drive drives[26];
int current_drive = 2;
bool drives_ready = false;

std::string host_path_of(const Drive& drive, const std::vector<std::string>& names)
{
    std::string path = drive.root;
    for (const std::string& name : names) {
        if (path.empty() || path.back() != '/')
            path += '/';
        path += name;
    }
    return path;
}

std::string dos_dir_of(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty())
            text += '\\';
        text += name;
    }
    return text;
}

bool is_directory(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The host's spelling of name in directory dir: the name itself when it
// exists, else the first (in byte order) that matches it without regard to
// case, so that VELT.EXE finds velt.exe.
bool find_name(const std::string& dir, const std::string& name, std::string* found)
{
    struct stat info;
    if (lstat((dir + "/" + name).c_str(), &info) == 0) {
        *found = name;
        return true;
    }
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr)
        return false;
    bool any = false;
    while (dirent* entry = readdir(listing)) {
        if (strcasecmp(entry->d_name, name.c_str()) == 0 && (!any || strcmp(entry->d_name, found->c_str()) < 0)) {
            *found = entry->d_name;
            any = true;
        }
    }
    closedir(listing);
    return any;
}

void ensure_drives()
{
    if (drives_ready)
        return;
    char here[4096];
    drives_start(nullptr, getcwd(here, sizeof here) != nullptr ? here : "/");
}

// The drive and the host names a DOS path stands for.
int resolve(const char* dos_path, bool must_exist, int* drive_number, std::vector<std::string>* names)
{
    ensure_drives();
    const char* p = dos_path;
    int drive = current_drive;
    if (isalpha((unsigned char)p[0]) && p[1] == ':') {
        drive = toupper((unsigned char)p[0]) - 'A';
        p += 2;
    }
    if (drives[drive].root.empty())
        return DOS_INVALID_DRIVE;
    std::vector<std::string> path;
    if (*p == '\\' || *p == '/')
        ++p;
    else
        path = drives[drive].dir;
    while (*p != 0) {
        const char* end = p;
        while (*end != 0 && *end != '\\' && *end != '/')
            ++end;
        std::string name(p, end);
        bool last = *end == 0 || end[1] == 0;
        p = *end == 0 ? end : end + 1;
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            // The root of a drive has no parent, whatever the host has above it.
            if (path.empty())
                return DOS_PATH_NOT_FOUND;
            path.pop_back();
            continue;
        }
        std::string dir = host_path_of(drives[drive], path);
        if (!is_directory(dir))
            return DOS_PATH_NOT_FOUND;
        std::string found;
        if (find_name(dir, name, &found))
            path.push_back(found);
        else if (last && !must_exist)
            path.push_back(name);
        else
            return last ? DOS_FILE_NOT_FOUND : DOS_PATH_NOT_FOUND;
    }
    *drive_number = drive;
    *names = path;
    return 0;
}

// The process's working directory is the current drive's, so that MODEM.CFG
// and a child program are found where DOS would look.
void follow_current_drive()
{
    Drive& drive = drives[current_drive];
    if (chdir(host_path_of(drive, drive.dir).c_str()) != 0) {
        drive.dir.clear();
        if (chdir(drive.root.c_str()) != 0)
            perror("tarve: drive directory");
    }
}

}  // namespace

void clock_follow_wall_time(bool on) { wall_clock = on; }

bool drives_start(const char* spec, const char* start_dir)
{
    for (Drive& drive : drives)
        drive = Drive{};
    drives_ready = true;
    current_drive = 2;
    char resolved[4096];
    drives[2].root = realpath(start_dir, resolved) != nullptr ? resolved : start_dir;
    bool good = true;
    const char* p = spec != nullptr ? spec : "";
    while (*p != 0) {
        const char* end = strchr(p, ',');
        if (end == nullptr)
            end = p + strlen(p);
        std::string entry(p, end);
        p = *end == 0 ? end : end + 1;
        if (entry.empty())
            continue;
        if (entry.size() < 3 || !isalpha((unsigned char)entry[0]) || entry[1] != '=') {
            fprintf(stderr, "tarve: TARVE_DRIVES: \"%s\" is not LETTER=DIRECTORY\n", entry.c_str());
            good = false;
            continue;
        }
        std::string directory = entry.substr(2);
        if (realpath(directory.c_str(), resolved) == nullptr) {
            fprintf(stderr, "tarve: TARVE_DRIVES: %s: %s\n", directory.c_str(), strerror(errno));
            good = false;
            continue;
        }
        if (!is_directory(resolved)) {
            fprintf(stderr, "tarve: TARVE_DRIVES: %s: not a directory\n", directory.c_str());
            good = false;
            continue;
        }
        drives[toupper((unsigned char)entry[0]) - 'A'].root = resolved;
    }
    follow_current_drive();
    return good;
}

int translate_path(const char* dos_path, bool must_exist, std::string* host_path)
{
    int drive = 0;
    std::vector<std::string> names;
    int error = resolve(dos_path, must_exist, &drive, &names);
    if (error == 0)
        *host_path = host_path_of(drives[drive], names);
    return error;
}

}  // namespace host

// ---- platform.h: drives and directories -----------------------------------------

// The emulated PC keeps TARVE in host memory: nothing to give back.
void end_startup() {}

int get_drive()
{
    host::ensure_drives();
    return host::current_drive;
}

// Like INT 21h AH=0Eh, a drive that does not exist leaves the current one.
void set_drive(int drive)
{
    host::ensure_drives();
    if (drive < 0 || drive >= 26 || host::drives[drive].root.empty())
        return;
    host::current_drive = drive;
    host::follow_current_drive();
}

int get_current_dir(int drive, char* buffer)
{
    host::ensure_drives();
    int index = drive == 0 ? host::current_drive : drive - 1;
    if (index < 0 || index >= 26 || host::drives[index].root.empty())
        return DOS_INVALID_DRIVE;
    std::string text = host::dos_dir_of(host::drives[index].dir);
    memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

int change_dir(const char* path)
{
    if (path == nullptr || *path == 0)
        return DOS_PATH_NOT_FOUND;
    int drive = 0;
    std::vector<std::string> names;
    int error = host::resolve(path, true, &drive, &names);
    if (error != 0)
        return error == DOS_INVALID_DRIVE ? error : DOS_PATH_NOT_FOUND;
    if (!host::is_directory(host::host_path_of(host::drives[drive], names)) ||
        host::dos_dir_of(names).size() > host::DOS_DIR_MAX)
        return DOS_PATH_NOT_FOUND;
    host::drives[drive].dir = names;
    if (drive == host::current_drive)
        host::follow_current_drive();
    return 0;
}

// ---- platform.h: environment -------------------------------------------------------

const char* get_env(const char* name) { return getenv(name); }

// putenv keeps the caller's string in the environment, as DOS's callers
// expect; "NAME=" takes NAME out.
void put_env(char* assignment)
{
    char* equals = strchr(assignment, '=');
    if (equals == nullptr || equals == assignment)
        return;
    if (equals[1] != 0) {
        putenv(assignment);
        return;
    }
    std::string name(assignment, equals);
    unsetenv(name.c_str());
}

// ---- platform.h: time ----------------------------------------------------------------

void delay_ms(uint16_t milliseconds) { host::pass_time_ns(uint64_t(milliseconds) * 1'000'000); }

TimeOfDay time_of_day()
{
    uint64_t since_midnight_ns;
    if (host::wall_clock) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        tm local;
        localtime_r(&now.tv_sec, &local);
        since_midnight_ns = (uint64_t(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec) * 1'000'000'000ull +
                            uint64_t(now.tv_nsec);
    } else {
        since_midnight_ns = host::now_ns() % (24ull * 3600 * 1'000'000'000);
    }
    uint64_t hundredths = since_midnight_ns / 10'000'000;
    TimeOfDay t;
    t.hundredths = uint8_t(hundredths % 100);
    t.second = uint8_t(hundredths / 100 % 60);
    t.minute = uint8_t(hundredths / 6000 % 60);
    t.hour = uint8_t(hundredths / 360000 % 24);
    return t;
}

int32_t calendar_time() { return int32_t(time(nullptr)); }

const char* calendar_text(int32_t seconds)
{
    static char text[26];
    time_t t = seconds;
    if (ctime_r(&t, text) == nullptr)
        strcpy(text, "??? ??? ?? ??:??:?? ????\n");
    return text;
}

// ---- The C library's fopen with DOS names ----------------------------------------

// DOS finds modem.cfg under any spelling; a host file system does not. A
// name that the host cannot open as it stands is looked up the DOS way
// (drive letter, backslashes, any case) before the failure stands. Names
// that open as they are, the test framework's among them, are not touched.
#if defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64
#error "fopen is fopen64 here: the fallback below would call itself"
#endif
//
// DOS opens files only: a directory of that name cannot be opened (access
// denied), where Linux would hand it over to read as an empty file.
namespace {

// And a file TARVE opens stays its own: close-on-exec ('e'), so that no
// program it starts inherits it.
FILE* open_file_only(const char* path, const char* mode)
{
    char own_mode[16];
    if (mode != nullptr && strlen(mode) + 2 <= sizeof own_mode && !strchr(mode, 'e')) {
        snprintf(own_mode, sizeof own_mode, "%se", mode);
        mode = own_mode;
    }
    FILE* file = fopen64(path, mode);
    struct stat info;
    if (file != nullptr && fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
        fclose(file);
        errno = EISDIR;
        return nullptr;
    }
    return file;
}

}  // namespace

extern "C" FILE* fopen(const char* path, const char* mode) {
    FILE* file = open_file_only(path, mode);
    if (file != nullptr || errno != ENOENT || path == nullptr)
        return file;
    int saved = errno;
    std::string host_path;
    bool reading = mode != nullptr && mode[0] == 'r';
    if (host::translate_path(path, reading, &host_path) != 0) {
        errno = saved;
        return nullptr;
    }
    return open_file_only(host_path.c_str(), mode);
}
