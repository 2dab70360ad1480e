// The trace file's path: only a regular file of the user's own is written,
// nothing planted at the path redirects or holds the writer, and a write
// that fails is counted, never papered over.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/trace/trace.h"
#include "platform/host/trace/trace_file.h"
#include "support/machine_fixture.h"
#include "support/scratch_dir.h"

namespace {

using host::TraceFile;
using host::TraceRecord;

std::string read_all(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TraceFile* create(const std::string& path, std::string* why)
{
    return TraceFile::create(path.c_str(), host::TRACE_CLOCK_MACHINE, host::TRACE_BY_TARVE, why);
}

class TracePath : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch_.make("trace-path"));
        victim_ = scratch_ / "victim";
        write_text(victim_, "the operator's own file\n");
    }
    ScratchDir scratch_;
    std::string victim_;
};

struct Refused {
    const char* what;
    std::function<std::string(const ScratchDir&, const std::string& victim)> plant;  // gives the path
    const char* because;
};

// Each planted thing is refused by the look before the line is made and by
// the open itself, and what the link or the hard link points at is left as
// it was. The open comes back at once: a FIFO with nobody reading it must not
// hold the program before its first screen.
TEST_F(TracePath, RefusesWhatIsNotARegularFileOfItsOwn)
{
    const Refused cases[] = {
        {"a symbolic link to a file",
         [](const ScratchDir& d, const std::string& victim) {
             std::string p = d / "link";
             EXPECT_EQ(symlink(victim.c_str(), p.c_str()), 0);
             return p;
         },
         "is a symbolic link"},
        {"a symbolic link to nothing yet",
         [](const ScratchDir& d, const std::string&) {
             std::string p = d / "dangling";
             EXPECT_EQ(symlink((d / "made-through-the-link").c_str(), p.c_str()), 0);
             return p;
         },
         "is a symbolic link"},
        {"a FIFO nobody reads",
         [](const ScratchDir& d, const std::string&) {
             std::string p = d / "fifo";
             EXPECT_EQ(mkfifo(p.c_str(), 0644), 0);
             return p;
         },
         "is a FIFO"},
        {"a directory",
         [](const ScratchDir& d, const std::string&) {
             std::string p = d / "dir";
             EXPECT_EQ(mkdir(p.c_str(), 0755), 0);
             return p;
         },
         "is a directory"},
        {"a device", [](const ScratchDir&, const std::string&) { return std::string("/dev/null"); }, "is a device"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = c.plant(scratch_, victim_);
        std::string why;
        EXPECT_FALSE(host::trace_path_usable(path.c_str(), &why));
        EXPECT_NE(why.find(c.because), std::string::npos) << why;
        why.clear();
        TraceFile* file = create(path, &why);
        EXPECT_EQ(file, nullptr);
        delete file;
        EXPECT_NE(why.find(c.because), std::string::npos) << why;
        EXPECT_EQ(read_all(victim_), "the operator's own file\n");
    }
    EXPECT_NE(access((scratch_ / "made-through-the-link").c_str(), F_OK), 0);
}

// The look and the making of the file are two steps. A link planted
// between them (here one that comes and goes for as long as the writer keeps
// making traces) is replaced, never written through: the file it names is
// left as it was.
TEST_F(TracePath, ALinkPlantedBetweenLookAndOpenIsNotWrittenThrough)
{
    struct Case {
        const char* what;
        int (*plant)(const char* target, const char* path);
    };
    const Case cases[] = {{"a symbolic link", symlink}, {"a hard link", link}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = scratch_ / "racing";
        std::atomic<bool> stop{false};
        std::thread planter([&] {
            while (!stop.load()) {
                if (c.plant(victim_.c_str(), path.c_str()) == 0) unlink(path.c_str());
                unlink(path.c_str());  // or the file the writer made
            }
        });
        for (int i = 0; i < 20000; i++) {
            std::string why;
            TraceFile* file = create(path, &why);
            if (file) file->text(TraceRecord::info, 0, "written");
            delete file;
        }
        stop.store(true);
        planter.join();
        EXPECT_EQ(read_all(victim_), "the operator's own file\n");
        unlink(path.c_str());
        DIR* dir = opendir(scratch_.path().c_str());
        ASSERT_NE(dir, nullptr);
        std::vector<std::string> left;
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') left.push_back(entry->d_name);
        closedir(dir);
        EXPECT_EQ(left, std::vector<std::string>{"victim"});  // no new file left beside it
    }
}

// In /tmp and its kind anyone may create a file at a path another user will
// write; the kernel's protected_regular rule refuses such a file, and so does
// the trace, whichever user runs it. Outside such a directory the same file is
// the user's to replace (root here).
TEST_F(TracePath, RefusesAnotherUsersFileInASharedStickyDirectory)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    const uid_t other = 65534;
    std::string shared = scratch_ / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    std::string path = shared + "/theirs.trc";
    write_text(path, "theirs\n");
    ASSERT_EQ(chown(path.c_str(), other, other), 0);

    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    std::string why;
    EXPECT_FALSE(host::trace_path_usable(path.c_str(), &why));
    EXPECT_NE(why.find("belongs to another user"), std::string::npos) << why;
    TraceFile* file = create(path, &why);
    EXPECT_EQ(file, nullptr);
    delete file;
    EXPECT_EQ(read_all(path), "theirs\n");

    ASSERT_EQ(chmod(shared.c_str(), 0755), 0);
    file = create(path, &why);
    EXPECT_NE(file, nullptr) << why;
    delete file;
}

// An earlier trace at the path is replaced, and the writer knows how large
// it was to say so; a new file or an empty one is nothing to mention. A file
// with other names is replaced as a name: the others keep what they had.
TEST_F(TracePath, SaysWhenItReplacesAFile)
{
    struct Case {
        const char* what;
        const char* before;  // null: no file
        bool linked;         // the path a second name of the victim
        int64_t replaced;
    };
    const Case cases[] = {{"no file", nullptr, false, -1},
                          {"an empty file", "", false, -1},
                          {"an earlier trace", "0123456789", false, 10},
                          {"a second name of a file", nullptr, true, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = scratch_ / "game.trc";
        unlink(path.c_str());
        if (c.before) write_text(path, c.before);
        if (c.linked) {
            ASSERT_EQ(link(victim_.c_str(), path.c_str()), 0);
        }
        std::string why;
        TraceFile* file = create(path, &why);
        ASSERT_NE(file, nullptr) << why;
        host::TraceTally tally = file->finish();
        delete file;
        EXPECT_EQ(tally.replaced, c.replaced);
        EXPECT_EQ(tally.lost_records, 0u);
        std::string text = host::trace_tally_text(path.c_str(), tally);
        EXPECT_EQ(text.find("replaced") != std::string::npos, c.replaced >= 0) << text;
        EXPECT_EQ(read_all(path), std::string("TARVETRC\x01\x01\x01\x00", 12));
        EXPECT_EQ(read_all(victim_), "the operator's own file\n");
    }
}

// A trace that cannot be made (here: in a directory that is not there) gives
// no line at all, so that the program stops with its message instead of
// playing a game without the trace it was asked for.
TEST_F(TracePath, NoLineWithoutTheTraceAskedFor)
{
    std::string missing = scratch_ / "missing/x.trc";
    ASSERT_EQ(setenv("TARVE_TRACE", missing.c_str(), 1), 0);
    EXPECT_EQ(host::trace_line(new TestLine, ""), nullptr);
    std::string good = scratch_ / "x.trc";
    ASSERT_EQ(setenv("TARVE_TRACE", good.c_str(), 1), 0);
    host::Line* line = host::trace_line(new TestLine, "");
    EXPECT_NE(line, nullptr);
    delete line;
    unsetenv("TARVE_TRACE");
}

// A soft file size limit for the test's own process: the kernel then cuts a
// write short at the limit and fails the next one, as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &was_);
        rlimit now = was_;
        now.rlim_cur = bytes;
        set_ = setrlimit(RLIMIT_FSIZE, &now) == 0;
        handler_ = signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &was_);
        signal(SIGXFSZ, handler_);
    }
    bool set() const { return set_; }

private:
    rlimit was_{};
    bool set_ = false;
    sighandler_t handler_;
};

// Whole records in a trace file's bytes after the header: type, svarint dt,
// uvarint length, payload.
size_t whole_records_in(const std::string& file, size_t* end)
{
    auto varint = [&](size_t* at) {
        uint64_t v = 0;
        for (int shift = 0; *at < file.size(); shift += 7) {
            uint8_t b = uint8_t(file[(*at)++]);
            v |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        *at = file.size() + 1;
        return v;
    };
    size_t count = 0, at = 12;
    *end = at;
    while (at < file.size()) {
        at++;
        varint(&at);
        uint64_t length = varint(&at);
        if (at > file.size() || length > file.size() - at) break;
        at += length;
        *end = at;
        count++;
    }
    return count;
}

// Records given while the disk is full are lost and counted, with their
// bytes and the error; the file holds whole records up to the cut and never
// a record written after it, even once there would be room again.
TEST_F(TracePath, CountsWhatAFullDiskLost)
{
    constexpr rlim_t LIMIT = 4096;
    const std::string text(40, 'x');
    std::string path = scratch_ / "full.trc";
    std::string why;
    TraceFile* file = create(path, &why);
    ASSERT_NE(file, nullptr) << why;
    int given = 0;
    {
        FileSizeLimit limit(LIMIT);
        ASSERT_TRUE(limit.set());
        for (; given < 200; given++) {
            file->text(TraceRecord::info, uint64_t(given) * 1000, text.c_str());
            if (given % 10 == 9) file->flush();
        }
    }
    for (int i = 0; i < 10; i++, given++) file->text(TraceRecord::info, uint64_t(given) * 1000, text.c_str());
    host::TraceTally tally = file->finish();
    delete file;

    std::string bytes = read_all(path);
    EXPECT_EQ(bytes.size(), LIMIT);
    EXPECT_EQ(tally.file_bytes, LIMIT);
    EXPECT_EQ(tally.error, EFBIG);
    size_t end = 0;
    size_t whole = whole_records_in(bytes, &end);
    ASSERT_LT(end, bytes.size());  // the limit cut a record
    EXPECT_EQ(tally.lost_records, uint64_t(given) - whole);
    const size_t record_size = 1 + 2 + 1 + text.size();  // type, dt of 1000, length, text
    EXPECT_EQ(tally.lost_bytes, tally.lost_records * record_size);
    std::string report = host::trace_tally_text(path.c_str(), tally);
    EXPECT_NE(report.find("lost its last " + std::to_string(tally.lost_records) + " records"), std::string::npos)
        << report;
}

}  // namespace
