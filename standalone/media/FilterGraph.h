// A libavfilter graph as ffmpeg's command-line tool builds one for a conversion: a buffer source,
// a filter chain, a buffer sink that gives one pixel format.
#pragma once

#include <cstdint>  // before ffmpeg's headers, which need its constant macros in C++

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/pixfmt.h>
}

#include <optional>
#include <string>

namespace mz {

// The step that failed ("out of memory", "cannot set up the source", ...) and the libraries'
// error code, negative, or 0 where they gave none.
struct FilterGraphFailure {
    std::string step;
    int err = 0;
};

// Frees what `graph` holds and builds in its place `source` (with the buffer filter's `source_args`)
// → `chain` → `sink` (giving only `format`), configured, with the scaler flags ffmpeg's
// command-line tool gives every scale filter of a graph, so that the pixels are the ones it makes.
// Nothing on success; on failure the step, with `graph` left for the caller to free.
std::optional<FilterGraphFailure> BuildFilterGraph(AVFilterGraph*& graph, AVFilterContext*& source, AVFilterContext*& sink,
                                                   const std::string& source_args, const std::string& chain,
                                                   AVPixelFormat format);

// The libraries' text for an error code.
std::string FfmpegErrorText(int err);

// Keeps the libraries' own messages off the terminal, where they would mix with the progress
// line; what fails is reported by the caller.
void QuietFfmpegLibraries();

}  // namespace mz
