// Tests of the operating-system calls: system-folder library loading, the module holding an
// address, opening a web address, environment variables.
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "platform/CodeModule.h"
#include "platform/DynamicLibrary.h"
#include "platform/tool/Environment.h"
#include "platform/tool/ExecutablePath.h"
#include "platform/OpenUrl.h"
#include "platform/SystemLibrary.h"
#include "tests/support/TestEnvironment.h"

namespace mz {
namespace {

namespace fs = std::filesystem;
using test::PathUtf8;
using test::ScopedEnv;
using test::ScratchFolder;

// A function of a library every installation of the system has.
struct SystemFunction {
    const char* library;
    const char* function;
};
#if defined(_WIN32)
constexpr SystemFunction kSystemFunction = {"kernel32.dll", "GetCurrentProcessId"};
#else
constexpr SystemFunction kSystemFunction = {"libc.so.6", "getpid"};
#endif

// ---------------------------------------------------------------------------------------------
// Libraries from the system folder

TEST(SystemLibraryTest, LoadsASystemLibraryAndFindsItsFunctions)
{
    void* library = LoadSystemLibrary(kSystemFunction.library);
    ASSERT_NE(library, nullptr) << kSystemFunction.library;
    EXPECT_NE(SystemLibrarySymbol(library, kSystemFunction.function), nullptr);
    EXPECT_EQ(SystemLibrarySymbol(library, "MzNoSuchFunction"), nullptr);
    EXPECT_EQ(SystemLibrarySymbol(nullptr, kSystemFunction.function), nullptr);
}

TEST(SystemLibraryTest, TakesNoLibraryFromOutsideTheSystemFolder)
{
    // The probe library lies beside this program, which is also the current folder: an ordinary
    // load by name would find it there.
    const fs::path probe = test::Utf8Path(MZ_PROBE_LIBRARY_PATH);
    ASSERT_TRUE(fs::exists(ExecutablePath().parent_path() / probe.filename())) << MZ_PROBE_LIBRARY_PATH;
    std::string why;
    ASSERT_TRUE(DynamicLibrary::Open(MZ_PROBE_LIBRARY_PATH, why).IsOpen()) << why;

    const std::string names[] = {
        PathUtf8(probe.filename()),  // beside the program
        MZ_PROBE_LIBRARY_PATH,       // a path, even one that exists
        PathUtf8(fs::path("..") / probe.parent_path().filename() / probe.filename()),
        "",
    };
    for (const std::string& name : names) EXPECT_EQ(LoadSystemLibrary(name.c_str()), nullptr) << name;
    EXPECT_EQ(LoadSystemLibrary(nullptr), nullptr);
}

#if defined(_WIN32)
// A library the process already has is taken as it is, wherever it was loaded from.
TEST(SystemLibraryTest, TakesTheLibraryTheProcessAlreadyHas)
{
    std::string why;
    const DynamicLibrary loaded = DynamicLibrary::Open(MZ_PROBE_LIBRARY_PATH, why);
    ASSERT_TRUE(loaded.IsOpen()) << why;
    void* library = LoadSystemLibrary(PathUtf8(test::Utf8Path(MZ_PROBE_LIBRARY_PATH).filename()).c_str());
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(SystemLibrarySymbol(library, "MzNotAnEffect"), loaded.Symbol("MzNotAnEffect"));
}
#endif

// ---------------------------------------------------------------------------------------------
// The module holding a code address

int FunctionOfThisProgram() { return 7; }

std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

TEST(CodeModuleTest, NamesTheProgramOrLibraryHoldingAnAddress)
{
    std::string why;
    const DynamicLibrary probe = DynamicLibrary::Open(MZ_PROBE_LIBRARY_PATH, why);
    ASSERT_TRUE(probe.IsOpen()) << why;
    void* system = LoadSystemLibrary(kSystemFunction.library);
    ASSERT_NE(system, nullptr);
    int on_the_stack = 0;
    const struct {
        const char* what;
        const void* address;
        std::string module;
    } cases[] = {
        {"a function of this program", reinterpret_cast<const void*>(&FunctionOfThisProgram),
         PathUtf8(ExecutablePath().filename())},
        {"a library's function", probe.Symbol("MzNotAnEffect"), PathUtf8(test::Utf8Path(MZ_PROBE_LIBRARY_PATH).filename())},
        {"a system library's function", SystemLibrarySymbol(system, kSystemFunction.function), kSystemFunction.library},
        {"no address", nullptr, ""},
        {"the stack", &on_the_stack, ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.address || c.module.empty()) << c.what;
        // Windows gives system libraries' names in either case.
        EXPECT_EQ(Lower(CodeModuleName(c.address)), Lower(c.module)) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Opening a web address

TEST(OpenUrlTest, RefusesANullOrEmptyAddress)
{
    EXPECT_FALSE(OpenUrl(nullptr));
    EXPECT_FALSE(OpenUrl(""));
}

#if !defined(_WIN32)
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The search path holds only a folder with a stand-in for xdg-open that records its arguments,
// one per line after their count, and exits with a chosen status. With a release file named, it
// first waits for that file to appear (for at most 20 s), as a handler that keeps a browser in
// the foreground would.
class OpenUrlHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(folder_.Path().empty()); }

    void InstallHandler(int exit_status, const fs::path& release = {})
    {
        const fs::path handler = folder_.Path() / "xdg-open";
        std::ofstream script(handler);
        script << "#!/bin/sh\n";
        if (!release.empty())
            script << "i=0; while [ ! -e '" << PathUtf8(release) << "' ] && [ $i -lt 400 ]; do i=$((i+1)); /bin/sleep 0.05; done\n"
                   << "[ -e '" << PathUtf8(release) << "' ] && echo released > \"$MZ_OPEN_URL_RECORD.released\"\n";
        script << "printf '%s\\n' \"$#\" \"$@\" > \"$MZ_OPEN_URL_RECORD.part\"\n"
               << "/bin/mv \"$MZ_OPEN_URL_RECORD.part\" \"$MZ_OPEN_URL_RECORD\"\nexit " << exit_status << "\n";
        script.close();
        fs::permissions(handler, fs::perms::owner_all);
    }
    // The record, once the handler has written it (the handler runs on after OpenUrl returns).
    std::string Record() const
    {
        for (int i = 0; i < 2000 && !fs::exists(record_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ReadFile(record_);
    }

    ScratchFolder folder_{"mz_open_url_test_"};
    fs::path record_ = folder_.Path() / "record";
    ScopedEnv path_{"PATH", PathUtf8(folder_.Path())};
    ScopedEnv record_variable_{"MZ_OPEN_URL_RECORD", PathUtf8(record_)};
};

TEST_F(OpenUrlHandlerTest, HandsTheAddressOverAsOneArgumentWithoutAShell)
{
    InstallHandler(0);
    const char* addresses[] = {
        "https://mozaro.example",
        "https://mozaro.example/a b?x=1&y=$(touch pwned);`id` 'q' \"d\" | more > out",
        "https://mozaro.example/Zo\xC3\xAB",
    };
    for (const char* address : addresses) {
        fs::remove(record_);
        EXPECT_TRUE(OpenUrl(address)) << address;
        EXPECT_EQ(Record(), "1\n" + std::string(address) + "\n");
    }
    EXPECT_FALSE(fs::exists(folder_.Path() / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
}

// The caller is never held for the handler: OpenUrl returns while the handler still waits for
// the test, and the handler, once it ends, is reaped and leaves no zombie behind. How it ends is
// its own business: a handler that started is success, a missing one is not.
TEST_F(OpenUrlHandlerTest, ReturnsWhileTheHandlerRunsAndTheEndedHandlerIsReaped)
{
    const fs::path release = folder_.Path() / "release";
    InstallHandler(3, release);
    EXPECT_TRUE(OpenUrl("https://mozaro.example"));
    std::ofstream(release).close();
    EXPECT_EQ(Record(), "1\nhttps://mozaro.example\n");
    EXPECT_TRUE(fs::exists(PathUtf8(record_) + ".released")) << "OpenUrl waited for the handler";
    const auto zombies = [] {
        int found = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string pid, comm, state;
            long parent = 0;
            if (stat >> pid >> comm >> state >> parent && parent == long(getpid()) && state == "Z") ++found;
        }
        return found;
    };
    int left = zombies();
    for (int i = 0; i < 2000 && left > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        left = zombies();
    }
    EXPECT_EQ(left, 0);

    fs::remove(folder_.Path() / "xdg-open");
    EXPECT_FALSE(OpenUrl("https://mozaro.example"));
}
#endif

#if defined(_WIN32)
// ShellExecuteW replaced by a recorder that answers with a chosen result: the address reaches
// it as UTF-16 with the verb "open", no owner, parameters or folder, shown normally.
class ShellExecuteTest : public ::testing::Test {
protected:
    ShellExecuteTest() {
        current_ = this;
        previous_ = ReplaceShellExecute(&Record);
    }
    ~ShellExecuteTest() override {
        ReplaceShellExecute(previous_);
        current_ = nullptr;
    }

    struct Call {
        void* owner;
        std::wstring verb, file;
        bool parameters, folder;
        int show;
    };
    static intptr_t Record(void* owner, const wchar_t* verb, const wchar_t* file, const wchar_t* parameters,
                           const wchar_t* folder, int show) {
        current_->calls.push_back({owner, verb ? verb : L"(null)", file ? file : L"(null)", parameters != nullptr,
                                   folder != nullptr, show});
        return current_->result;
    }

    intptr_t result = 42;
    std::vector<Call> calls;
    static inline ShellExecuteTest* current_ = nullptr;
    ShellExecuteFunc previous_ = nullptr;
};

TEST_F(ShellExecuteTest, HandsTheAddressOverAsUtf16ToOpenShownNormally) {
    ASSERT_TRUE(OpenUrl("https://mozaro.example/Zo\xC3\xAB/\xE2\x82\xAC?q=a b&x=\"1\""));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].owner, nullptr);
    EXPECT_EQ(calls[0].verb, L"open");
    EXPECT_EQ(calls[0].file, L"https://mozaro.example/Zo\u00EB/\u20AC?q=a b&x=\"1\"");
    EXPECT_FALSE(calls[0].parameters);
    EXPECT_FALSE(calls[0].folder);
    EXPECT_EQ(calls[0].show, 1);  // SW_SHOWNORMAL
}

TEST_F(ShellExecuteTest, SucceedsOnlyAboveThirtyTwo) {
    const std::pair<intptr_t, bool> cases[] = {{33, true}, {42, true}, {32, false}, {2, false}, {0, false}};
    for (const auto& [answer, opened] : cases) {
        result = answer;
        EXPECT_EQ(OpenUrl("https://mozaro.example"), opened) << answer;
    }
    EXPECT_FALSE(OpenUrl(""));
    EXPECT_FALSE(OpenUrl(nullptr));
    EXPECT_EQ(calls.size(), std::size(cases));
}

#else
// The program starter replaced: the address is the one argument after "xdg-open".
TEST(RunProgramTest, OpenUrlStartsXdgOpenWithTheAddressAsItsOnlyArgument) {
    static std::vector<std::string> seen;
    static int answer = 0;
    seen.clear();
    RunProgramFunc previous = ReplaceRunProgram([](char* const argv[]) {
        for (int i = 0; argv[i]; ++i) seen.push_back(argv[i]);
        return answer;
    });
    EXPECT_TRUE(OpenUrl("https://mozaro.example/a b;c"));
    EXPECT_EQ(seen, (std::vector<std::string>{"xdg-open", "https://mozaro.example/a b;c"}));
    answer = 4;
    EXPECT_FALSE(OpenUrl("https://mozaro.example"));
    ReplaceRunProgram(previous);
}
#endif

// ---------------------------------------------------------------------------------------------
// Environment variables

TEST(EnvironmentTest, SetsReadsAndRemovesUtf8Values)
{
    const std::string name = "MZ_PLATFORM_TEST_VARIABLE";
    ScopedEnv restore(name, std::nullopt);
    EXPECT_EQ(GetEnvironmentUtf8(name), std::nullopt);
    for (const std::string value : {"plain", "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m", "a=b;c"}) {
        ASSERT_TRUE(SetEnvironmentUtf8(name, value));
        EXPECT_EQ(GetEnvironmentUtf8(name), value);
    }
    ASSERT_TRUE(SetEnvironmentUtf8(name, std::nullopt));
    EXPECT_EQ(GetEnvironmentUtf8(name), std::nullopt);
    EXPECT_FALSE(SetEnvironmentUtf8("", "x"));
}

}  // namespace
}  // namespace mz
