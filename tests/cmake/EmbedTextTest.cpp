// Embedded text keeps every byte of its file, those above 0x7F (UTF-8 in a page or a comment)
// included, with its exact length and a NUL after it.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace mz {
extern const char kEmbedFixture[];
extern const size_t kEmbedFixtureSize;
}  // namespace mz

TEST(EmbedText, KeepsBytesAboveAsciiAndTheLength)
{
    // tests/cmake/embed-fixture.txt, byte for byte.
    const std::string want = "Rotation 90\xc2\xb0 \xc3\x97 2 \xe2\x80\x94 caf\xc3\xa9\n";
    ASSERT_EQ(mz::kEmbedFixtureSize, want.size());
    EXPECT_EQ(std::string(mz::kEmbedFixture, mz::kEmbedFixtureSize), want);
    EXPECT_EQ(mz::kEmbedFixture[mz::kEmbedFixtureSize], '\0');
}
