// The embedded device programs: the PTX's target, entries and arithmetic, and the OpenCL text.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "kernel/KernelText.h"

namespace {

std::string Ptx() { return std::string(mz::kCudaPtx, mz::kCudaPtxSize); }

TEST(EmbeddedPtx, TargetsSm50WithIsa42And64BitAddresses)
{
    const std::string ptx = Ptx();
    EXPECT_TRUE(std::regex_search(ptx, std::regex(R"(^\.version 4\.2\s*$)", std::regex::multiline)));
    EXPECT_TRUE(std::regex_search(ptx, std::regex(R"(^\.target sm_50\s*$)", std::regex::multiline)));
    EXPECT_TRUE(std::regex_search(ptx, std::regex(R"(^\.address_size 64\s*$)", std::regex::multiline)));
    // cuModuleLoadData needs the terminator that follows the counted bytes.
    EXPECT_EQ(std::strlen(mz::kCudaPtx), mz::kCudaPtxSize);
}

TEST(EmbeddedPtx, DeclaresBothEntriesWithTheLaunchBound)
{
    const std::string ptx = Ptx();
    for (const char* entry : {"mz_render", "mz_mip"}) {
        // Unmangled, taking the 304-byte record by value, limited to 256 threads per block.
        const std::regex decl(std::string(R"(\.visible \.entry )") + entry +
                              R"(\(\s*\.param \.align 4 \.b8 \w+\[304\][^)]*\)\s*\.maxntid 256, 1, 1)");
        EXPECT_TRUE(std::regex_search(ptx, decl)) << entry;
    }
}

// The CPU's results, bit for bit: IEEE operations rounded to nearest, nothing fused, flushed or
// approximated. A float add or multiply without .rn is one ptxas may fuse into an fma.
TEST(EmbeddedPtx, UsesOnlyCorrectlyRoundedFloatArithmetic)
{
    const std::string ptx = Ptx();
    const struct {
        const char* what;
        const char* pattern;
    } refused[] = {
        {"fused multiply-add", R"(\b(fma|mad)(\.[a-z]+)*\.f(16|32|64)\b)"},
        {"flush to zero", R"(\.ftz\b)"},
        {"approximate division or reciprocal", R"(\b(div|rcp|sqrt|rsqrt)\.(approx|full)\b)"},
        {"approximate transcendental", R"(\b(ex2|lg2|sin|cos|tanh)\.approx\b)"},
        {"float arithmetic not rounded to nearest", R"(\b(add|sub|mul|div|rcp|sqrt)(\.(rz|rm|rp|sat))*\.f(32|64)\b)"},
    };
    for (const auto& r : refused) {
        std::smatch m;
        EXPECT_FALSE(std::regex_search(ptx, m, std::regex(r.pattern))) << r.what << ": found " << m.str();
    }
    // The kernel divides: the check above would pass vacuously on PTX with no float arithmetic.
    EXPECT_TRUE(std::regex_search(ptx, std::regex(R"(\bdiv\.rn\.f32\b)")));
    EXPECT_TRUE(std::regex_search(ptx, std::regex(R"(\bmul\.rn\.f32\b)")));
    // The record is read from parameter space, never copied to a local stack frame.
    EXPECT_EQ(ptx.find(".local"), std::string::npos);
}

TEST(EmbeddedOpenClText, IsTileTypesThenTileKernelWithItsExactLength)
{
    const std::string text(mz::kOpenClProgram, mz::kOpenClProgramSize);
    EXPECT_EQ(std::strlen(mz::kOpenClProgram), mz::kOpenClProgramSize);
    const size_t types = text.find("#line 1 \"kernel/TileTypes.h\"");
    const size_t kernel = text.find("#line 1 \"kernel/TileKernel.h\"");
    EXPECT_EQ(types, 0u);
    ASSERT_NE(kernel, std::string::npos);
    EXPECT_LT(text.find("typedef struct MZ_Frame"), kernel);
    EXPECT_GT(text.find("__kernel void mz_render"), kernel);
    EXPECT_GT(text.find("__kernel void mz_mip"), kernel);
}

}  // namespace
