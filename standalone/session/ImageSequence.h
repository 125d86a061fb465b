// A numbered image sequence as a frame source: name_%04d.png (or name_####.png), its frames
// found on disk, at a rate of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "standalone/session/FrameSource.h"

namespace mz {

// The rate of a sequence when none is given.
inline constexpr double kSequenceFps = 25;

// The sequence pattern the input names, in the printf form FramePath takes: the input itself
// when it holds a frame number field (%d, %04d), a run of '#' as a field of that width when no
// file has the name as it is; nothing when the input is no sequence.
std::optional<std::string> SequencePattern(const std::string& input);

// The frames are the files the pattern matches in their folder, from the lowest number found
// to the highest with none missing; frame 0 is the first of them. Every frame must have the
// first one's size. `options.fps` is the rate (default kSequenceFps). Throws SequenceError when
// no file matches or one in the range is missing, and the image errors of the first frame.
std::unique_ptr<FrameSource> OpenImageSequence(const std::string& pattern, const FrameSourceOptions& options);

}  // namespace mz
