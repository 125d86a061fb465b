// Frame ranges and numbered output names of the mozaro command.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace mz {

// Frames first to last, both included.
struct FrameRange {
    long first = 0;
    long last = 0;
    long Count() const { return last - first + 1; }
};

struct SequenceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "A-B" with 0 <= A <= B, or a single frame "N". Throws SequenceError saying what was expected.
FrameRange ParseFrameRange(std::string_view text);

// Whether the name holds a frame number field: %d or %0Nd (N from 1 to 9).
bool HasFrameField(std::string_view pattern);

// The name with its frame number field replaced by `frame` ("out_%04d.png", 7 -> out_0007.png)
// and "%%" by "%". The name is never used as a printf format. Throws SequenceError for any other
// use of '%', or more than one frame field.
std::string FramePath(std::string_view pattern, long frame);

}  // namespace mz
