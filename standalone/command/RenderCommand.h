// The render subcommand: one frame, a frame sequence or a video through the effect.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "standalone/host/HostDriver.h"
#include "standalone/media/ImageFile.h"

namespace mz {

// What `render` was asked to do.
struct RenderJob {
    std::string input;
    std::string output;
    std::optional<double> time;
    std::optional<std::string> frames;
    std::optional<double> fps;  // default: the input video's rate, else 30
    std::optional<int> depth;   // default: the input's own precision
    int downsample = 1;
    bool legacy = false;
    bool timings = false;
    bool no_audio = false;  // a video output from a video input leaves its sound out
    std::optional<std::string> gpu;  // opencl, cuda or off; default: the GPU when the effect takes one
    int png_level = kDefaultPngLevel;
    bool overwrite_input = false;    // an output may replace the input file
    std::int64_t max_pixels = 0;     // largest input image; 0: the image reader's default
    // Image outputs: JPEG quality, OpenEXR half or float and compression; unset, the format's
    // defaults. `keep_values` writes the numbers as they are between scene-linear and
    // display-encoded formats.
    std::optional<int> jpeg_quality;
    std::string exr_pixels;
    std::string exr_compression;
    bool keep_values = false;
    // Video outputs: quality, ProRes profile and pixel format; unset, the container's defaults.
    std::optional<int> crf;
    std::string prores_profile;
    std::string pix_fmt;
};

// Renders the job with the host's current control values; returns the exit status. Throws
// CommandError (and the media and session errors) with a message ready to show. `interrupted`
// is set when the user asked to stop.
int RunRender(StandaloneHost& host, const RenderJob& job, const std::atomic<bool>& interrupted);

// The GPU devices this host has, and whether the effect takes each, as `about` lists them.
std::string GpuDevicesText(StandaloneHost& host);

}  // namespace mz
