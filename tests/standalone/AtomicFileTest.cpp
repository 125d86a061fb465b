// Tests of files written whole or not at all: what reaches the disk before and after the rename,
// the temporary name, and the permissions of a replaced file.
#include "standalone/media/AtomicFile.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

// Drives mz::AtomicFile with flush functions that record what is on disk at the moment each flush
// is asked for. The fixture resets the global record and points it at out.png in a scratch folder;
// a test then builds an AtomicFile, copies its temporary path into the record, writes and commits.
// That copy has to come before Commit, because the flush functions compare paths with it and read
// the file it names. The tests of the temporary name and of permissions run without the recorder
// and look only at the folder and the files.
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

// What the target and the temporary file held at each flush; the flush functions are plain
// function pointers, so the record is global.
struct FlushRecord {
    fs::path target, temp;
    std::vector<std::string> events;
    // Zero lets a flush succeed; a test stores an errno value such as EIO here to make it fail.
    int file_result = 0;
    int folder_result = 0;
};
FlushRecord record;

// Tells a missing file from an empty one, which ReadFile alone cannot, as it returns an empty
// string for both.
std::string State()
{
    return "target '" + (fs::exists(record.target) ? ReadFile(record.target) : std::string("(none)")) +
           "', temp " + (fs::exists(record.temp) ? "'" + ReadFile(record.temp) + "'" : std::string("(none)"));
}

const mz::DiskFlush kRecordingFlush{
    [](const fs::path& path) {
        // The event is stored before the result is returned, so a flush that is told to fail is
        // recorded too.
        record.events.push_back("file " + std::string(path == record.temp ? "temp" : "other") + ": " + State());
        return record.file_result;
    },
    [](const fs::path& folder) {
        record.events.push_back("folder " + std::string(folder == record.target.parent_path() ? "target's" : "other") +
                                ": " + State());
        return record.folder_result;
    },
};

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder_.empty());
        // The record outlives each test, so without this reset an EIO or old events would carry
        // over into the next one.
        record = FlushRecord{};
        record.target = folder_ / "out.png";
    }
    // Every file in the folder other than the target.
    std::vector<std::string> Leftovers() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_))
            if (entry.path() != record.target) names.push_back(entry.path().filename().string());
        return names;
    }

    // Has to stay above folder_: members are initialised in declaration order, and folder_ reads
    // its path from this one.
    mz::test::ScratchFolder scratch_{"mz_atomic_file_test_"};
    const fs::path folder_ = scratch_.Path();
};

TEST_F(AtomicFileTest, FileReachesTheDiskBeforeTheRenameAndTheFolderAfterIt)
{
    // Written by Write, and by another program given the temporary name (as ffmpeg is).
    for (const bool by_other_program : {false, true}) {
        SCOPED_TRACE(by_other_program ? "another program" : "Write");
        WriteFile(record.target, "old");
        // Both passes share one record, so the first pass's two events must go before the second
        // is compared.
        record.events.clear();
        {
            mz::AtomicFile file(record.target, kRecordingFlush);
            record.temp = file.TempPath();
            if (by_other_program) WriteFile(file.TempPath(), "new");
            else file.Write("new", 3);
            file.Commit();
        }
        EXPECT_EQ(record.events, (std::vector<std::string>{"file temp: target 'old', temp 'new'",
                                                           "folder target's: target 'new', temp (none)"}));
        EXPECT_TRUE(Leftovers().empty());
    }
}

TEST_F(AtomicFileTest, FailedFlushLeavesTheTargetAsItWasAndNoTemporaryFile)
{
    WriteFile(record.target, "old");
    record.file_result = EIO;
    mz::AtomicFile file(record.target, kRecordingFlush);
    record.temp = file.TempPath();
    file.Write("new", 3);
    EXPECT_THROW(file.Commit(), mz::FileError);
    EXPECT_EQ(ReadFile(record.target), "old");
    // The AtomicFile is still alive here, so the failed Commit itself must have removed the
    // temporary file, not the destructor.
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(AtomicFileTest, FailedFolderFlushIsAnErrorThatNamesTheWrittenTarget)
{
    record.folder_result = EIO;
    mz::AtomicFile file(record.target, kRecordingFlush);
    record.temp = file.TempPath();
    file.Write("new", 3);
    try {
        file.Commit();
        FAIL() << "no error";
    } catch (const mz::FileError& e) {
        EXPECT_NE(std::string(e.what()).find("folder could not be flushed"), std::string::npos) << e.what();
    }
    // The folder flush comes after the rename, so its failure cannot bring the old state back: the
    // new bytes are already in place.
    EXPECT_EQ(ReadFile(record.target), "new");
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(AtomicFileTest, TemporaryNameIsAFreshFileOfItsOwnRemovedWhenNeverCommitted)
{
    {
        mz::AtomicFile first(record.target);
        mz::AtomicFile second(record.target);
        EXPECT_NE(first.TempPath(), second.TempPath());
        for (const mz::AtomicFile* file : {&first, &second}) {
            // symlink_status does not follow links, so a symbolic link under the temporary name
            // would fail this check.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file->TempPath())));
            EXPECT_EQ(fs::file_size(file->TempPath()), 0u);
        }
    }
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_FALSE(fs::exists(record.target));
}

#if !defined(_WIN32)

TEST_F(AtomicFileTest, ReplacedFileKeepsItsPermissionsAndANewOneFollowsTheUmask)
{
    struct Case {
        int existing;  // -1: no file there before
        int expected;
    };
    // The umask belongs to the whole process. Fixing it at 022 makes the new file's mode
    // predictable: 0666 without 022 is 0644.
    const mode_t umask_before = ::umask(022);
    const Case cases[] = {{0640, 0640}, {0755, 0755}, {0600, 0600}, {-1, 0644}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "existing " << c.existing);
        // Without this the last case, which needs no file there, would find the 0600 file of the
        // case before it.
        fs::remove(record.target);
        if (c.existing >= 0) {
            WriteFile(record.target, "old");
            // Set by chmod because the umask does not apply to it, while the file WriteFile
            // creates is subject to the umask.
            ASSERT_EQ(::chmod(record.target.c_str(), mode_t(c.existing)), 0);
        }
        mz::WriteFileAtomically(record.target, "new", 3);
        struct stat info {};
        ASSERT_EQ(::stat(record.target.c_str(), &info), 0);
        EXPECT_EQ(int(info.st_mode & 07777), c.expected);
        EXPECT_EQ(ReadFile(record.target), "new");
    }
    ::umask(umask_before);
}

#endif

}  // namespace
