// The progress bar's text: frames done, frames per second and the time left.
#include <gtest/gtest.h>

#include "standalone/command/Progress.h"

namespace {

TEST(ProgressLine, ShowsDoneRateAndTimeLeft)
{
    struct Case {
        long done, total;
        double seconds;
        const char* want;
    };
    const Case cases[] = {
        {0, 48, 0, "rendering [..............................] 0/48 frames"},
        {12, 48, 4, "rendering [#######.......................] 12/48 frames  3.00 fps  12 s left"},
        {24, 48, 1, "rendering [###############...............] 24/48 frames  24.0 fps  1 s left"},
        {48, 48, 2, "rendering [##############################] 48/48 frames  24.0 fps"},
        {100, 1000, 10, "rendering [###...........................] 100/1000 frames  10.0 fps  1 min 30 s left"},
        // An estimated total that turns out short grows with the count.
        {50, 40, 5, "rendering [##############################] 50/50 frames  10.0 fps"},
        // An unknown total: no bar and no time left.
        {7, -1, 2, "rendering 7 frames  3.50 fps"},
    };
    for (const Case& c : cases) EXPECT_EQ(mz::ProgressLine("rendering", c.done, c.total, c.seconds), c.want);
}

}  // namespace
