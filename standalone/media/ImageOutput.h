// How a still or sequence output is written: its bits, its encoding options, the colour
// conversion from the input's encoding, and the one-line notes that say what changed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "standalone/media/ColourEncoding.h"
#include "standalone/media/ImageFile.h"

namespace mz {

// What a person chose for the output; unset or empty: the format's defaults.
struct ImageOutputChoices {
    int png_level = kDefaultPngLevel;
    std::optional<int> jpeg_quality;  // 1 to 100
    std::string exr_pixels;           // "half" or "float"
    std::string exr_compression;      // OpenEXR's names in lower case
    bool keep_values = false;         // the numbers as they are, whatever the encodings
};

struct ImageOutputPlan {
    ImageFormat format = ImageFormat::Png;
    int bits = 8;
    ImageWriteOptions write;
    ColourEncoding from = ColourEncoding::Display;  // the rendered pictures'
    ColourEncoding to = ColourEncoding::Display;    // the file's
    std::vector<std::string> notes;                 // to tell once, before the frames
    bool flattens = false;                          // the file holds no transparency (JPEG)

    // A rendered frame as the file is to hold it (converted where the encodings differ).
    void Prepare(Image& frame) const;
    // Whether Prepare changes the pixels.
    bool Converts() const;
};

// The encoding of a layer read from this input: scene-linear for OpenEXR, display-encoded for
// every other file, video and the test picture (an empty name).
ColourEncoding EncodingOfInput(const std::string& input);

// The plan of the frames of a video output, which are display-encoded: only the conversion and
// its note.
ImageOutputPlan PlanVideoFrames(const std::filesystem::path& output, ColourEncoding input, bool keep_values);

// Throws ImageError naming the option and what it takes when a choice does not fit the format.
ImageOutputPlan PlanImageOutput(const std::filesystem::path& output, int depth, ColourEncoding input,
                                const ImageOutputChoices& choices);

}  // namespace mz
