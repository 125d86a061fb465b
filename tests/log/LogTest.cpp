// Tests of the diagnostic log: where it goes, what a line looks like, rotation, threads, failures.
#include "log/Log.h"
#include "platform/TempFolder.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using mz::test::PathUtf8;
using mz::test::ScopedEnv;
using mz::test::Utf8Path;

namespace {

constexpr size_t kLimit = 1048576;  // 1 MiB
constexpr size_t kStampSize = 21;   // "YYYY-MM-DD hh:mm:ss" and two spaces

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A former log of exactly `size` bytes whose every position differs from its neighbours', so
// that a truncated or shifted copy does not compare equal.
std::string FormerLog(size_t size)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = i % 80 == 79 ? '\n' : char('a' + (i * 7) % 26);
    return text;
}

// "YYYY-MM-DD hh:mm:ss" and two spaces at the start of `text`.
bool HasStampShape(const std::string& text)
{
    const char shape[] = "dddd-dd-dd dd:dd:dd  ";
    if (text.size() < kStampSize) return false;
    for (size_t i = 0; i < kStampSize; ++i)
        if (shape[i] == 'd' ? !std::isdigit((unsigned char)text[i]) : text[i] != shape[i]) return false;
    return true;
}

// The message of a file that holds exactly one line, or nothing when it is not that.
std::optional<std::string> OnlyMessage(const std::string& content)
{
    if (!HasStampShape(content) || content.back() != '\n') return std::nullopt;
    return content.substr(kStampSize, content.size() - kStampSize - 1);
}

// An optional text from a pointer that may be null.
std::optional<std::string> Text(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

#if defined(_WIN32)

TEST(TempFolderTest, IsTmpElseTempAsUtf8EndingInOneBackslash)
{
    struct Case {
        const char* tmp;   // null: unset
        const char* temp;  // null: unset
        const char* folder;
    };
    const Case cases[] = {
        {"C:\\scratch\\logs", nullptr, "C:\\scratch\\logs\\"},
        {"C:\\scratch\\logs\\", "C:\\other", "C:\\scratch\\logs\\"},
        {"C:\\Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m", nullptr, "C:\\Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m\\"},
        {nullptr, "C:\\other", "C:\\other\\"},
        {"C:\\again\\after", nullptr, "C:\\again\\after\\"},  // read afresh, not remembered
    };
    ScopedEnv tmp("TMP", std::nullopt);
    ScopedEnv temp("TEMP", std::nullopt);
    for (const Case& c : cases) {
        tmp.Set(Text(c.tmp));
        temp.Set(Text(c.temp));
        EXPECT_EQ(mz::TempFolder(), c.folder) << "TMP=" << (c.tmp ? c.tmp : "(unset)");
    }
}

// The folder and its backslash must fit 260 characters with the terminator: 259 at most.
TEST(TempFolderTest, IsEmptyWhenTheFolderDoesNotFit)
{
    struct Case {
        size_t length;  // of the folder without its backslash
        bool fits;
    };
    const Case cases[] = {{200, true}, {258, true}, {259, false}, {300, false}, {1000, false}};
    ScopedEnv tmp("TMP", std::nullopt);
    for (const Case& c : cases) {
        const std::string folder = "C:\\" + std::string(c.length - 3, 'd');
        tmp.Set(folder);
        EXPECT_EQ(mz::TempFolder(), c.fits ? folder + "\\" : std::string()) << c.length;
    }
}

#else

TEST(TempFolderTest, UsesAbsoluteTmpdirWithOneSlashElseTmp)
{
    struct Case {
        const char* tmpdir;  // null: unset
        const char* folder;
    };
    const Case cases[] = {
        {"/scratch/logs", "/scratch/logs/"},
        {"/scratch/logs/", "/scratch/logs/"},
        {"/scratch/logs///", "/scratch/logs/"},
        {"/", "/"},
        {"/Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m", "/Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m/"},
        {"relative/logs", "/tmp/"},
        {"./logs", "/tmp/"},
        {"~/logs", "/tmp/"},
        {"", "/tmp/"},
        {nullptr, "/tmp/"},
        {"/again/after/fallback", "/again/after/fallback/"},  // read afresh, not remembered
    };
    ScopedEnv tmpdir("TMPDIR", std::nullopt);
    for (const Case& c : cases) {
        tmpdir.Set(Text(c.tmpdir));
        EXPECT_EQ(mz::TempFolder(), c.folder) << "TMPDIR=" << (c.tmpdir ? c.tmpdir : "(unset)");
    }
}

#endif

// Each test gets a fresh scratch folder as the log's temporary folder.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.empty());
        UseFolder(scratch_ / "");
    }
    // The folder as the system's variable names it, with a trailing separator when given one.
    void UseFolder(const fs::path& folder)
    {
        tmpdir_.Set(PathUtf8(folder));
        folder_ = folder;
    }
    fs::path LogPath() const { return folder_ / "Mozaro.log"; }
    fs::path PreviousPath() const { return folder_ / "Mozaro.old.log"; }

    // First, so it is restored last; the scratch folder is made where the variable pointed before.
    ScopedEnv tmpdir_{mz::test::kTempFolderVariable, mz::GetEnvironmentUtf8(mz::test::kTempFolderVariable)};
    mz::test::ScratchFolder scratch_folder_{"mz_log_test_"};
    const fs::path scratch_ = scratch_folder_.Path();
    fs::path folder_;
};

// The calendar date and time `offset_seconds` ahead of UTC, from the proleptic Gregorian
// calendar rather than the C library's conversions.
std::string StampOf(std::time_t utc, int offset_seconds)
{
    using namespace std::chrono;
    const sys_seconds shifted{seconds{utc + offset_seconds}};
    const sys_days day = floor<days>(shifted);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{shifted - day};
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()),
                  int(time.seconds().count()));
    return text;
}

// The C runtime reads the time zone from TZ when told to.
void ReadTimeZone()
{
#if defined(_WIN32)
    _tzset();
#else
    tzset();
#endif
}

TEST_F(LogTest, LineIsLocalTimeTwoSpacesFormattedMessageAndLineFeed)
{
    // A zone 5:30 ahead of UTC tells local time from UTC.
    ScopedEnv tz("TZ", "MZT-05:30");
    ReadTimeZone();
    const std::time_t before = std::time(nullptr);
    mz::Log("GPU device %u ready (%s)", 0u, "CUDA");
    mz::Log("banner param refused (%d), using a stand-in", -3);
    const std::time_t after = std::time(nullptr);
    tz.Set(std::nullopt);
    ReadTimeZone();

    const std::string content = ReadFile(LogPath());
    bool matched = false;
    for (std::time_t first = before; first <= after && !matched; ++first)
        for (std::time_t second = first; second <= after && !matched; ++second)
            matched = content == StampOf(first, 19800) + "  GPU device 0 ready (CUDA)\n" +
                                     StampOf(second, 19800) + "  banner param refused (-3), using a stand-in\n";
    EXPECT_TRUE(matched) << content;
}

TEST_F(LogTest, MessageIsWrittenUnchangedWithOneLineFeedAdded)
{
    const std::string cases[] = {
        "OpenCL build log:\nerror: line 1\n\twarning: line 2",
        "ends in a line feed\n",
        "carriage return\r\nkept as it is",
        "",
        "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m",
        std::string(20000, 'x') + "end",  // longer than any stdio buffer
    };
    for (const std::string& message : cases) {
        fs::remove(LogPath());
        mz::Log("%s", message.c_str());
        EXPECT_EQ(OnlyMessage(ReadFile(LogPath())), message) << message.substr(0, 40);
    }
}

TEST_F(LogTest, EachCallLooksUpTheFolderAfresh)
{
    const fs::path first = scratch_ / "first";
    const fs::path second = scratch_ / "second";
    fs::create_directory(first);
    fs::create_directory(second);
    UseFolder(first);
    mz::Log("into the first");
    UseFolder(second);
    mz::Log("into the second");
    EXPECT_EQ(OnlyMessage(ReadFile(first / "Mozaro.log")), "into the first");
    EXPECT_EQ(OnlyMessage(ReadFile(second / "Mozaro.log")), "into the second");
}

TEST_F(LogTest, RotatesBeforeWritingOnlyWhenLogExceedsLimit)
{
    struct Case {
        size_t size;
        bool previous_exists;
        bool rotates;
    };
    const Case cases[] = {
        {kLimit - 1, true, false},
        {kLimit, true, false},
        {kLimit + 1, true, true},
        {kLimit + 1, false, true},
        {3 * kLimit, true, true},
    };
    const std::string stale = "stale previous log\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", previous log " << c.previous_exists);
        const std::string former = FormerLog(c.size);
        WriteFile(LogPath(), former);
        fs::remove(PreviousPath());
        if (c.previous_exists) WriteFile(PreviousPath(), stale);

        mz::Log("triggering line %d", 1);
        const std::string log = ReadFile(LogPath());
        if (c.rotates) {
            EXPECT_TRUE(ReadFile(PreviousPath()) == former);
            EXPECT_EQ(OnlyMessage(log), "triggering line 1");
            // The fresh log is small: the next line is appended without another rotation.
            mz::Log("next line");
            EXPECT_TRUE(ReadFile(PreviousPath()) == former);
            const std::string next = ReadFile(LogPath());
            ASSERT_GT(next.size(), log.size());
            EXPECT_EQ(next.substr(0, log.size()), log);
            EXPECT_EQ(OnlyMessage(next.substr(log.size())), "next line");
        } else {
            EXPECT_EQ(fs::exists(PreviousPath()), c.previous_exists);
            if (c.previous_exists) {
                EXPECT_EQ(ReadFile(PreviousPath()), stale);
            }
            ASSERT_GT(log.size(), former.size());
            EXPECT_TRUE(log.compare(0, former.size(), former) == 0);
            EXPECT_EQ(OnlyMessage(log.substr(former.size())), "triggering line 1");
        }
    }
}

TEST_F(LogTest, FailedRotationAppendsToFullLogAndNextCallRetries)
{
    // A folder in the previous log's place can be neither deleted nor replaced by a rename.
    fs::create_directory(PreviousPath());
    WriteFile(PreviousPath() / "keeps it non-empty", "x");
    const std::string former = FormerLog(kLimit + 1);
    WriteFile(LogPath(), former);

    mz::Log("kept in the full log");
    std::string log = ReadFile(LogPath());
    ASSERT_GT(log.size(), former.size());
    EXPECT_TRUE(log.compare(0, former.size(), former) == 0);
    EXPECT_EQ(OnlyMessage(log.substr(former.size())), "kept in the full log");

    fs::remove_all(PreviousPath());
    mz::Log("rotated at last");
    EXPECT_TRUE(ReadFile(PreviousPath()) == log);
    EXPECT_EQ(OnlyMessage(ReadFile(LogPath())), "rotated at last");
}

TEST_F(LogTest, WritesAndRotatesInFolderWithNonAsciiName)
{
    const std::string name = "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m";
    ASSERT_TRUE(fs::create_directory(scratch_ / Utf8Path(name)));
    UseFolder(scratch_ / Utf8Path(name) / "");

    mz::Log("first line in %s", name.c_str());
    EXPECT_EQ(OnlyMessage(ReadFile(LogPath())), "first line in " + name);

    const std::string former = FormerLog(kLimit + 1);
    WriteFile(LogPath(), former);
    mz::Log("after rotation");
    EXPECT_TRUE(ReadFile(PreviousPath()) == former);
    EXPECT_EQ(OnlyMessage(ReadFile(LogPath())), "after rotation");
}

// Lines of "writer W line NNNN " and padding; every hundredth padding exceeds stdio's buffer,
// so that an unlocked write would reach the file in pieces.
size_t PaddingOf(int line) { return line % 100 == 0 ? 9000 : 100; }

TEST_F(LogTest, ConcurrentCallsWriteEveryLineWholeAndOnce)
{
    constexpr int kWriters = 8;
    constexpr int kLines = 400;
    // Close enough to the limit that one writer's call rotates partway through.
    const std::string prefill = FormerLog(kLimit - 50000);
    WriteFile(LogPath(), prefill);

    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([w] {
            for (int i = 0; i < kLines; ++i)
                mz::Log("writer %d line %04d %s", w, i, std::string(PaddingOf(i), 'p').c_str());
        });
    for (std::thread& t : writers) t.join();

    const std::string previous = ReadFile(PreviousPath());
    ASSERT_GE(previous.size(), prefill.size());
    ASSERT_TRUE(previous.compare(0, prefill.size(), prefill) == 0);
    const std::string previous_lines = previous.substr(prefill.size());
    const std::string current_lines = ReadFile(LogPath());
    ASSERT_FALSE(previous_lines.empty());
    ASSERT_FALSE(current_lines.empty());
    EXPECT_EQ(previous_lines.back(), '\n');  // no line split by the rotation
    EXPECT_EQ(current_lines.back(), '\n');

    std::map<int, int> next_line_of;  // per writer: lines are in its own call order
    int total = 0;
    std::istringstream lines(previous_lines + current_lines);
    for (std::string line; std::getline(lines, line); ++total) {
        ASSERT_TRUE(HasStampShape(line)) << line.substr(0, 60);
        int writer = -1, index = -1, consumed = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + kStampSize, "writer %d line %d %n", &writer, &index, &consumed), 2)
            << line.substr(0, 60);
        ASSERT_TRUE(writer >= 0 && writer < kWriters) << line.substr(0, 60);
        ASSERT_EQ(index, next_line_of[writer]) << line.substr(0, 60);
        ++next_line_of[writer];
        const std::string padding = line.substr(kStampSize + size_t(consumed));
        ASSERT_EQ(padding, std::string(PaddingOf(index), 'p')) << line.substr(0, 60);
    }
    EXPECT_EQ(total, kWriters * kLines);
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next_line_of[w], kLines) << "writer " << w;
}

TEST_F(LogTest, UnusableFolderCreatesNoFile)
{
    const fs::path plain_file = scratch_ / "plain file";
    WriteFile(plain_file, "not a folder\n");
    const fs::path folders[] = {scratch_ / "missing" / "deeper", plain_file};

    auto listing = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(scratch_))
            files[PathUtf8(entry.path())] = entry.is_regular_file() ? ReadFile(entry.path()) : "(folder)";
        return files;
    };
    const auto before = listing();
    for (const fs::path& folder : folders) {
        UseFolder(folder / "");
        mz::Log("line that has nowhere to go");
        EXPECT_EQ(listing(), before) << folder;
    }
}

#if !defined(_WIN32)

// The temporary folder is shared by every user here, so whatever another user plants in the
// log's place must never be written through.
TEST_F(LogTest, PlantedLinksAndForeignFilesInTheLogsPlaceAreNeverWrittenThrough)
{
    const fs::path victim = scratch_ / "victim";
    const std::string victim_bytes = "someone else's file\n";
    struct Case {
        const char* name;
        void (*plant)(const fs::path& log, const fs::path& victim);
        bool victim_exists;  // before the call; a dangling link's target must not appear
    };
    const Case cases[] = {
        {"symbolic link to a file", [](const fs::path& log, const fs::path& v) { fs::create_symlink(v, log); }, true},
        {"dangling symbolic link", [](const fs::path& log, const fs::path& v) { fs::create_symlink(v, log); }, false},
        {"hard link to a file", [](const fs::path& log, const fs::path& v) { fs::create_hard_link(v, log); }, true},
        {"symbolic link to a folder",
         [](const fs::path& log, const fs::path& v) {
             fs::create_directory(v.string() + ".d");
             fs::create_directory_symlink(v.string() + ".d", log);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(victim.string() + ".d");
        fs::remove(victim);
        fs::remove(LogPath());
        if (c.victim_exists) WriteFile(victim, victim_bytes);
        c.plant(LogPath(), victim);

        mz::Log("GPU device %u ready (%s)", 0u, "OpenCL");
        EXPECT_EQ(fs::exists(victim), c.victim_exists);
        if (c.victim_exists) {
            EXPECT_EQ(ReadFile(victim), victim_bytes);
        }
        const fs::path folder = victim.string() + ".d";
        EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
    }
}

TEST_F(LogTest, RotationReplacesAPlantedLinkInsteadOfFollowingIt)
{
    const fs::path victim = scratch_ / "victim";
    WriteFile(victim, "someone else's file\n");
    fs::create_symlink(victim, PreviousPath());
    const std::string former = FormerLog(kLimit + 1);
    WriteFile(LogPath(), former);

    mz::Log("after rotation");
    EXPECT_EQ(ReadFile(victim), "someone else's file\n");
    EXPECT_FALSE(fs::is_symlink(PreviousPath()));
    EXPECT_TRUE(ReadFile(PreviousPath()) == former);
    EXPECT_EQ(OnlyMessage(ReadFile(LogPath())), "after rotation");
}

TEST_F(LogTest, NewLogIsReadableAndWritableByTheUserAloneWhateverTheUmask)
{
    const mode_t previous = ::umask(0);
    mz::Log("private line");
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat(LogPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(OnlyMessage(ReadFile(LogPath())), "private line");
}

TEST_F(LogTest, LogOwnedByAnotherUserIsLeftAlone)
{
    WriteFile(LogPath(), "another user's log\n");
    // Only a privileged user can hand a file to someone else.
    if (::chown(LogPath().c_str(), ::geteuid() + 1, ::getegid()) != 0) GTEST_SKIP() << "cannot give a file away";
    mz::Log("not for that file");
    EXPECT_EQ(ReadFile(LogPath()), "another user's log\n");
}

#endif

}  // namespace
