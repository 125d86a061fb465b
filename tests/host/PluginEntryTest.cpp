// Tests of the plug-in's registration, property list and the commands the dispatcher answers.
#include "host/Entry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/ScratchPool.h"
#include "cpu/SimdWidth.h"
#include "cpu/WorkerPool.h"
#include "host/About.h"
#include "host/PropertyList.h"
#include "tests/support/PluginFakes.h"
#include "tests/support/ProjectVersion.h"
#include "plan/ParamIndex.h"

namespace mz {
namespace {

// ---------------------------------------------------------------------------------------------
// Registration

struct Registration {
    int calls = 0;
    PF_PluginDataPtr data = nullptr;
    std::string name, match_name, category, entry_point, url;
    A_long kind = 0, major = 0, minor = 0, reserved = 0;
};
// RecordRegistration gets no pointer to the test's own state, so it finds its record here. The
// test must set this before the plug-in's entry point is called, and sets it back to null before
// the record leaves scope.
Registration* g_registration = nullptr;

PF_Err RecordRegistration(PF_PluginDataPtr data, const A_u_char* name, const A_u_char* match_name,
                          const A_u_char* category, const A_u_char* entry_point, A_long kind, A_long major,
                          A_long minor, A_long reserved, const A_u_char* url) {
    Registration& r = *g_registration;
    ++r.calls;
    r.data = data;
    // The strings arrive as pointers to unsigned characters and are copied at once, so the checks
    // made after the call do not depend on how long the plug-in keeps them. Each pointer must be
    // non-null and point to text with a terminator.
    auto text = [](const A_u_char* s) { return std::string(reinterpret_cast<const char*>(s)); };
    r.name = text(name), r.match_name = text(match_name), r.category = text(category);
    r.entry_point = text(entry_point), r.url = text(url);
    r.kind = kind, r.major = major, r.minor = minor, r.reserved = reserved;
    return 77;  // whatever the host says is handed back
}

TEST(PluginRegistrationTest, TellsTheHostItsNamesOnceAndReturnsTheCallbacksResult) {
    Registration r;
    g_registration = &r;
    // The token is just an address for comparison: the test expects the plug-in to hand it to the
    // callback unchanged. Nothing here reads through it.
    auto* const token = reinterpret_cast<PF_PluginDataPtr>(&r);
    EXPECT_EQ(PluginDataEntryFunction2(token, RecordRegistration, nullptr, "host", "1.0"), 77);
    g_registration = nullptr;

    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.data, token);
    EXPECT_EQ(r.name, "Mozaro");
    EXPECT_EQ(r.match_name, "MZRO Mozaro");
    EXPECT_EQ(r.category, "Stylize");
    EXPECT_EQ(r.entry_point, "EffectMain");
    EXPECT_EQ(r.kind, 0x65464B54);  // 'eFKT'
    EXPECT_EQ(r.major, 13);
    EXPECT_EQ(r.minor, 28);
    EXPECT_EQ(r.reserved, 8);
    EXPECT_EQ(r.url, MakerUrl);
}

TEST(PluginRegistrationTest, MakerSettingsAreAnAddressWithSchemeAndItsBareDomain) {
    const std::string url = MakerUrl, domain = MakerDomain;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. An address with the scheme further in gives npos and fails.
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    EXPECT_NE(url.find(domain), std::string::npos) << url << " does not name " << domain;
    EXPECT_EQ(domain.find('/'), std::string::npos) << domain;
}

// ---------------------------------------------------------------------------------------------
// Property list

std::string Bytes(const char* s, size_t n) { return std::string(s, n); }

TEST(PluginPropertyListTest, BytesAreTheThirteenPropertiesInOrder) {
    // Written out by hand: vendor, key (both reversed), id 0, padded length, padded data.
    std::string expected;
    // Lengths are passed by hand because the data holds zero bytes, at which a plain conversion to
    // std::string would stop. The ten bytes are 2 + 4 + 4, and the last four hold the count, 0x0D
    // = 13, lowest byte first.
    expected += Bytes("\x01\x00" "\x00\x00\x00\x00" "\x0D\x00\x00\x00", 10);
    expected += Bytes("MIB8" "dnik" "\0\0\0\0" "\x04\0\0\0" "TKFe", 20);
    // A counted string: the count 6, six letters and one zero make 8 data bytes, which is the
    // padded length in front of them. With the 16 bytes of vendor, key, id and length that gives
    // 24.
    expected += Bytes("MIB8" "eman" "\0\0\0\0" "\x08\0\0\0" "\x06Mozaro\0", 24);
    expected += Bytes("MIB8" "gtac" "\0\0\0\0" "\x08\0\0\0" "\x07Stylize", 24);
    // Unlike the names, this string has no count byte: ten letters and two zeros make the 12
    // (0x0C) bytes of data, so the entry takes 28.
    expected += Bytes("MIB8" "4668" "\0\0\0\0" "\x0C\0\0\0" "EffectMain\0\0", 28);
    expected += Bytes("MIB8" "RVPe" "\0\0\0\0" "\x04\0\0\0" "\x02\0\0\0", 20);
    // Two 16-bit numbers, lowest byte first: 0x0D is 13 and 0x1C is 28, the major and minor
    // numbers that the registration test expects too.
    expected += Bytes("MIB8" "RVSe" "\0\0\0\0" "\x04\0\0\0" "\x0D\0\x1C\0", 20);
    // The version is the project's: 0x00080601, bytes 01 06 08 00, for 1.0.0 build 1.
    expected += Bytes("MIB8" "REVe" "\0\0\0\0" "\x04\0\0\0", 16);
    for (int shift = 0; shift < 32; shift += 8) expected += char((mz::test::kProjectHostVersion >> shift) & 0xFF);
    expected += Bytes("MIB8" "FNIe" "\0\0\0\0" "\x04\0\0\0" "\0\0\0\0", 20);
    // Read lowest byte first, these four bytes are 0x06008204 and those of the next entry
    // 0x0A001409. The global set-up test expects the same two words, so a change of flags has to
    // be made in both places.
    expected += Bytes("MIB8" "OLGe" "\0\0\0\0" "\x04\0\0\0" "\x04\x82\x00\x06", 20);
    expected += Bytes("MIB8" "2LGe" "\0\0\0\0" "\x04\0\0\0" "\x09\x14\x00\x0A", 20);
    expected += Bytes("MIB8" "ANMe" "\0\0\0\0" "\x0C\0\0\0" "\x0BMZRO Mozaro", 28);
    expected += Bytes("MIB8" "LFea" "\0\0\0\0" "\x04\0\0\0" "\x08\0\0\0", 20);
    // The web address is a build setting: a counted string padded with zeros.
    const std::string url = MakerUrl;
    std::string data = std::string(1, char(url.size())) + url;
    // Rounds the length up to a multiple of four. For an address of 20 characters, the count byte
    // makes 21, and (21 + 3) / 4 * 4 = 24, so three zeros are added. A length that is already a
    // multiple stays as it is.
    data.resize((data.size() + 3) / 4 * 4, '\0');
    expected += Bytes("MIB8" "LRUe" "\0\0\0\0", 12);
    // The data's length is written into the lowest of the four bytes alone, which is right as long
    // as the padded address stays below 256 bytes.
    expected += std::string{char(data.size()), '\0', '\0', '\0'};
    expected += data;

    // The sizes are compared first and fatally, because the loop below indexes both strings by the
    // expected length. Going byte by byte lets a failure name the offset, which a comparison of
    // whole binary strings would not.
    const std::string actual(reinterpret_cast<const char*>(kPropertyList.data()), kPropertyList.size());
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(uint8_t(actual[i]), uint8_t(expected[i])) << "byte " << i;
}

// ---------------------------------------------------------------------------------------------
// Commands answered by the dispatcher

PF_OutData PatternOutData() {
    PF_OutData out;
    // The pattern is not zero, so a field the plug-in sets to zero shows up as a change just like
    // any other write.
    std::memset(&out, 0x5A, sizeof out);
    return out;
}

TEST(PluginCommandTest, UnhandledCommandsReturnNoErrorAndWriteNothing) {
    // Besides the gaps between handled commands, the list takes in values outside the usual range:
    // -1 and the largest the type holds. The loops below add whole ranges, both ends included.
    std::vector<PF_Cmd> commands = {2, 12, 13, 16, 17, 34, 35, 100, 1000, -1,
                                    std::numeric_limits<PF_Cmd>::max()};
    for (PF_Cmd c = 5; c <= 10; ++c) commands.push_back(c);
    for (PF_Cmd c = 19; c <= 22; ++c) commands.push_back(c);
    for (PF_Cmd c = 25; c <= 30; ++c) commands.push_back(c);
    for (PF_Cmd cmd : commands) {
        PF_InData in;
        PF_OutData out = PatternOutData();
        const PF_OutData before = out;
        // Parameters, output world and extra are all null, so the test also expects the dispatcher
        // to answer these commands without needing any of them.
        EXPECT_EQ(EffectMain(cmd, &in, &out, nullptr, nullptr, nullptr), PF_Err_NONE) << cmd;
        EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0) << "command " << cmd << " wrote to the out-data";
    }
}

TEST(PluginCommandTest, AboutWritesExactlyTheTextAndItsTerminator) {
    PF_InData in;
    PF_OutData out = PatternOutData();
    const PF_OutData before = out;
    ASSERT_EQ(EffectMain(PF_Cmd_ABOUT, &in, &out, nullptr, nullptr, nullptr), PF_Err_NONE);
    const size_t n = std::strlen(AboutText);
    // Strictly less, because the terminator has to fit too. The comparisons below rely on it: with
    // a longer text, the size left after n + 1 bytes would wrap around to a huge number.
    ASSERT_LT(n, sizeof out.return_msg);
    EXPECT_EQ(std::memcmp(out.return_msg, AboutText, n + 1), 0);
    // Nothing beyond the terminator, and no other field.
    EXPECT_EQ(std::memcmp(out.return_msg + n + 1, before.return_msg + n + 1, sizeof out.return_msg - n - 1), 0);
    // Puts the old message back, so that the comparison of the whole structure covers just the
    // other fields. The global set-up test does the same with its three fields, on a copy.
    std::memcpy(out.return_msg, before.return_msg, sizeof out.return_msg);
    EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
}

TEST(PluginCommandTest, GlobalSetupWritesVersionAndFlagsOnly) {
    PF_InData in;
    PF_OutData out = PatternOutData();
    const PF_OutData before = out;
    ASSERT_EQ(EffectMain(PF_Cmd_GLOBAL_SETUP, &in, &out, nullptr, nullptr, nullptr), PF_Err_NONE);
    EXPECT_EQ(out.my_version, mz::test::kProjectHostVersion);
    EXPECT_EQ(out.out_flags, 0x06008204);
    EXPECT_EQ(out.out_flags2, 0x0A001409);
    PF_OutData rest = out;
    rest.my_version = before.my_version;
    rest.out_flags = before.out_flags;
    rest.out_flags2 = before.out_flags2;
    EXPECT_EQ(std::memcmp(&rest, &before, sizeof rest), 0);
}

// A vector width cap the plug-in cannot obey is reported in its log at global set-up, with the
// width the CPU renders at instead; one it obeys, and none, leave the log empty.
TEST(PluginCommandTest, GlobalSetupLogsAVectorWidthCapItCannotObey) {
    // Read before the loop, since it serves twice: as the width named in the expected log lines,
    // and at the end as proof that none of the settings changed it.
    const std::string active = SimdWidthName(ActiveSimdWidth());
    const std::string unknown = "\", not sse2, avx2 or avx512: ignored, the CPU renders at " + active;
    const bool avx512_runs = WidestSimdWidth() == SimdWidth::kAvx512;
    // The refused settings show that matching is exact: capitals and a leading blank are not
    // accepted. They also show how a value is quoted in the log: a line break becomes a question
    // mark, so one setting cannot make two log lines, and 40 letters are cut to 32.
    const struct {
        std::optional<std::string> setting;
        std::string line;  // empty: no line
    } cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {"sse2", ""},
        {"avx2", WidestSimdWidth() < SimdWidth::kAvx2
                     ? "MOZARO_SIMD asks for avx2, wider than this processor runs: the CPU renders at " + active
                     : ""},
        {"avx512", avx512_runs
                       ? ""
                       : "MOZARO_SIMD asks for avx512, wider than this processor runs: the CPU renders at " + active},
        {"avx1024", "MOZARO_SIMD is \"avx1024" + unknown},
        {"AVX2", "MOZARO_SIMD is \"AVX2" + unknown},
        {" sse2", "MOZARO_SIMD is \" sse2" + unknown},
        {"sse2\nforged line", "MOZARO_SIMD is \"sse2?forged line" + unknown},
        {std::string(40, 'x'), "MOZARO_SIMD is \"" + std::string(32, 'x') + unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("(unset)"));
        // A new log folder for each case, set up before the call, so that the messages read back
        // belong to this setting alone.
        test::ScopedLogFolder log;
        test::ScopedEnv variable("MOZARO_SIMD", c.setting);
        PF_InData in;
        PF_OutData out = PatternOutData();
        ASSERT_EQ(EffectMain(PF_Cmd_GLOBAL_SETUP, &in, &out, nullptr, nullptr, nullptr), PF_Err_NONE);
        const std::vector<std::string> lines = log.Messages();
        if (c.line.empty()) {
            // The first line is read only when the expectation fails, that is, when there is one;
            // GoogleTest does not evaluate the streamed text otherwise.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.line);
        }
    }
    // The width stays the one fixed for the process, whatever the variable said meanwhile.
    EXPECT_EQ(SimdWidthName(ActiveSimdWidth()), active);
}

TEST(PluginCommandTest, VersionPacksAsTheHostExpects) {
    // 1.0.0 release build 1, and one more that puts a bit into every field.
    EXPECT_EQ(PF_VERSION(1, 0, 0, PF_Stage_RELEASE, 1), 0x00080601u);
    // Each field holds its own small number, so a wrong shift moves a bit that shows. In the 1.0.0
    // case, 1 << 19 is 0x80000, the release stage gives 3 << 9 = 0x600 and the build adds 1,
    // together 0x80601.
    EXPECT_EQ(PF_VERSION(2, 3, 4, PF_Stage_BETA, 5), (2u << 19) | (3u << 15) | (4u << 11) | (2u << 9) | 5u);
}

TEST(PluginCommandTest, GlobalSetdownStopsTheWorkersAndALaterLoopStartsThemAgain) {
    std::vector<int> seen(4096, 0);
    // Counts instead of setting a mark, so that a skipped item and one run twice both show. Each
    // item touches just its own element, so the workers need no lock as long as every index is
    // handed out once.
    auto count = [&seen](int i) { ++seen[size_t(i)]; };
    ASSERT_TRUE(ParallelFor(int(seen.size()), count, {}));
    PF_InData in;
    PF_OutData out = PatternOutData();
    EXPECT_EQ(EffectMain(PF_Cmd_GLOBAL_SETDOWN, &in, &out, nullptr, nullptr, nullptr), PF_Err_NONE);
    ASSERT_TRUE(ParallelFor(int(seen.size()), count, {}));
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 2) << "item " << i;
}

TEST(PluginCommandTest, GlobalSetdownGivesTheKeptScratchBuffersBack) {
    // Taking a buffer and giving it back leaves at least one kept. The assertion after it makes
    // sure of that, as the zero expected after set-down would otherwise prove nothing.
    cpu::GiveScratch(cpu::TakeScratch(4096));
    ASSERT_GT(cpu::KeptScratchBytes(), 0u);
    PF_InData in;
    PF_OutData out = PatternOutData();
    EXPECT_EQ(EffectMain(PF_Cmd_GLOBAL_SETDOWN, &in, &out, nullptr, nullptr, nullptr), PF_Err_NONE);
    EXPECT_EQ(cpu::KeptScratchBytes(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Dynamic flags

// Hands out "Scroll Speed X" (25) and "Scroll Speed Y" (26) and records the traffic.
struct ScrollHost {
    double speed_x = 0, speed_y = 0;
    PF_Err fail_y = PF_Err_NONE;
    // Holds successful checkouts only: a refused Y returns before it is added, so its absence here
    // is part of what the failure test checks.
    std::vector<A_long> checked_out;
    std::vector<double> checked_in;  // the value of each definition handed back
    A_long time = -1, step = -1;
    A_u_long scale = 0;

    // The effect reference carries the host object's address, which is how the static callbacks
    // find their state. The host must therefore outlive every call made with its in-data.
    static ScrollHost& Of(PF_ProgPtr ref) { return *reinterpret_cast<ScrollHost*>(ref); }
    static PF_Err Checkout(PF_ProgPtr ref, PF_ParamIndex index, A_long time, A_long step, A_u_long scale,
                           PF_ParamDef* def) {
        ScrollHost& h = Of(ref);
        h.time = time, h.step = step, h.scale = scale;
        if (index == 26 && h.fail_y != PF_Err_NONE) return h.fail_y;
        h.checked_out.push_back(index);
        *def = test::ZeroDef();
        def->param_type = PF_Param_FLOAT_SLIDER;
        // An index other than the two expected ones gets a value of its own, which would turn up
        // among the definitions handed back.
        def->u.fs_d.value = index == 25 ? h.speed_x : index == 26 ? h.speed_y : 12345;
        return PF_Err_NONE;
    }
    static PF_Err Checkin(PF_ProgPtr ref, PF_ParamDef* def) {
        Of(ref).checked_in.push_back(def->u.fs_d.value);
        return PF_Err_NONE;
    }
    PF_InData InData() {
        PF_InData in;
        in.effect_ref = reinterpret_cast<PF_ProgPtr>(this);
        in.inter.checkout_param = Checkout;
        in.inter.checkin_param = Checkin;
        // Three different numbers, so that time, step and scale passed in the wrong order would be
        // noticed.
        in.current_time = 240, in.time_step = 10, in.time_scale = 24;
        return in;
    }
};

TEST(PluginDynamicFlagsTest, NonParamVaryFollowsTheScrollSpeedsAndOtherBitsStay) {
    // A speed that is not a number has to count as no scrolling. A plain comparison with zero
    // would get this wrong, since NaN != 0 is true.
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double x, y;
        bool varies;
    } cases[] = {
        {0, 0, false}, {0.001, 0, true}, {0, -0.001, true}, {kNaN, 0, false}, {kNaN, kNaN, false}, {-500, 200, true},
    };
    for (const auto& c : cases) {
        // Starts with the bit set, with it clear and with every bit set, so that the command has
        // to both set and clear it, and the last start shows any other bit it loses.
        for (PF_OutFlags start : {PF_OutFlags(0x06008204), PF_OutFlags(0x06008200), PF_OutFlags(-1)}) {
            ScrollHost host;
            host.speed_x = c.x, host.speed_y = c.y;
            PF_InData in = host.InData();
            PF_OutData out = PatternOutData();
            out.out_flags = start;
            ASSERT_EQ(EffectMain(PF_Cmd_QUERY_DYNAMIC_FLAGS, &in, &out, nullptr, nullptr, nullptr), PF_Err_NONE);
            const PF_OutFlags expected =
                c.varies ? (start | PF_OutFlag_NON_PARAM_VARY) : (start & ~PF_OutFlag_NON_PARAM_VARY);
            EXPECT_EQ(out.out_flags, expected) << "speeds " << c.x << ", " << c.y;
            // Both speeds are expected to be fetched even when X alone would settle the answer.
            EXPECT_EQ(host.checked_out, (std::vector<A_long>{25, 26}));
            ASSERT_EQ(host.checked_in.size(), 2u);  // X first, then Y
            // NaN is unequal even to itself, so those cases need the second test.
            EXPECT_TRUE(host.checked_in[0] == c.x || (std::isnan(c.x) && std::isnan(host.checked_in[0])));
            EXPECT_TRUE(host.checked_in[1] == c.y || (std::isnan(c.y) && std::isnan(host.checked_in[1])));
            EXPECT_EQ(host.time, 240);
            EXPECT_EQ(host.step, 10);
            EXPECT_EQ(host.scale, 24u);
        }
    }
}

TEST(PluginDynamicFlagsTest, FailedSecondCheckoutHandsTheFirstBackAndReturnsTheHostsError) {
    ScrollHost host;
    host.speed_x = 5;
    host.fail_y = 1234;
    PF_InData in = host.InData();
    PF_OutData out = PatternOutData();
    out.out_flags = 0x06008200;
    EXPECT_EQ(EffectMain(PF_Cmd_QUERY_DYNAMIC_FLAGS, &in, &out, nullptr, nullptr, nullptr), 1234);
    // X is 5, which alone would set the bit, yet the word stays as it was: after a host error no
    // half-made answer may be written.
    EXPECT_EQ(out.out_flags, 0x06008200);
    EXPECT_EQ(host.checked_out, (std::vector<A_long>{25}));
    EXPECT_EQ(host.checked_in, (std::vector<double>{5}));
}

// ---------------------------------------------------------------------------------------------
// Exception boundary

// A parameter UI update whose host call throws: the suite it holds must still be released.
struct ThrowingUtils {
    // Selects what Update throws. It is static because the callback's arguments carry nothing of
    // the test's, and each case sets it before the call.
    static inline int what = 0;
    static PF_Err Update(PF_ProgPtr, PF_ParamIndex, const PF_ParamDef*) {
        switch (what) {
        case 0:
            throw std::bad_alloc();
        case 1:
            // A thrown host code must come out of the dispatcher as that very number, whereas the
            // runtime_error below has to become the general internal error.
            throw PF_Err(1234);
        default:
            throw std::runtime_error("anything else");
        }
    }
};

TEST(PluginBoundaryTest, EscapingExceptionsBecomeHostCodesAndReleaseHeldSuites) {
    const struct {
        int what;
        PF_Err expected;
    } cases[] = {{0, PF_Err_OUT_OF_MEMORY}, {1, 1234}, {2, PF_Err_INTERNAL_STRUCT_DAMAGED}};
    for (const auto& c : cases) {
        test::FakeSuites suites;
        PF_ParamUtilsSuite3 utils{ThrowingUtils::Update};
        suites.Offer(kPFParamUtilsSuite, 3, &utils);
        ThrowingUtils::what = c.what;

        std::vector<PF_ParamDef> defs(36, test::ZeroDef());
        std::vector<PF_ParamDef*> params;
        // These pointers lead into the vector above, which must not grow from here on.
        for (PF_ParamDef& d : defs) params.push_back(&d);
        defs[mz::kParamTiling].u.pd.value = 3, defs[mz::kParamUniformScaling].u.bd.value = 1;  // defaults: a change is due

        PF_InData in;
        in.pica_basicP = suites.Basic();
        PF_OutData out = PatternOutData();
        EXPECT_EQ(EffectMain(PF_Cmd_UPDATE_PARAMS_UI, &in, &out, params.data(), nullptr, nullptr), c.expected);
        // Checking the number acquired as well shows that the suite really was taken before the
        // throw; equal counts alone would also hold at zero.
        EXPECT_EQ(suites.Acquired(), 1);
        EXPECT_EQ(suites.Released(), 1);
    }
}

}  // namespace
}  // namespace mz
