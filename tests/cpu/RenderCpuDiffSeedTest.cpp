// The differential fuzzer's seed cases, run as tests: each reaches a region of the CPU render
// the exactness table does not, and must give the kernel's bytes there.
#include <gtest/gtest.h>

#include <ostream>

#include "tests/support/CpuDiffCase.h"

namespace mz::test {

// A case as its bytes, which is what the fuzzer would read.
void PrintTo(const CpuDiffCase& c, std::ostream* os)
{
    for (uint8_t b : EncodeCpuDiffCase(c)) *os << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
}

}  // namespace mz::test

namespace {

using mz::test::CpuDiffCase;

class RenderCpuDiffSeed : public ::testing::TestWithParam<std::pair<std::string, CpuDiffCase>> {};

// The case as the fuzzer reads it from its seed file, which must be the case itself.
TEST_P(RenderCpuDiffSeed, GivesTheKernelsBytes)
{
    const std::vector<uint8_t> bytes = mz::test::EncodeCpuDiffCase(GetParam().second);
    const CpuDiffCase decoded = mz::test::DecodeCpuDiffCase(bytes.data(), bytes.size());
    ASSERT_EQ(mz::test::EncodeCpuDiffCase(decoded), bytes);
    bool rendered = false;
    EXPECT_EQ(mz::test::CheckCpuMatchesKernel(decoded, &rendered), "");
    EXPECT_TRUE(rendered) << "the seed plans nothing to render";
}

INSTANTIATE_TEST_SUITE_P(Seeds, RenderCpuDiffSeed, ::testing::ValuesIn(mz::test::CpuDiffSeeds()),
                         [](const auto& info) { return info.param.first; });

}  // namespace
