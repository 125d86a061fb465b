// Packed RGB(A) frames turned into a video encoder's own pixel format inside the program, with
// ffmpeg's filter library, so that the encoder process neither converts nor reads four bytes a pixel.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace mz {

// One filter chain, set up once, that every frame of a video goes through: the chain ffmpeg would
// run on the frames piped to it (`chain` in its filter syntax, ending in the encoder's format),
// with the scaler flags its command-line tool gives a filter graph, so that the pixels are the
// same as when ffmpeg converts them itself.
class EncoderConversion {
public:
    // Frames of `width` x `height` pixels, 8-bit RGBA ("rgba") or 16-bit little-endian RGBA
    // ("rgba64le") for `input_bits` 8 or 16, into `pix_fmt`. Throws VideoError when the libraries
    // cannot set the chain up (an unknown pixel format, a filter they do not have).
    EncoderConversion(int width, int height, int input_bits, const std::string& chain, const std::string& pix_fmt);
    ~EncoderConversion();
    EncoderConversion(const EncoderConversion&) = delete;
    EncoderConversion& operator=(const EncoderConversion&) = delete;

    // The size of the converted frames (a chain may pad them).
    int Width() const;
    int Height() const;
    // The converted frame's bytes as ffmpeg's rawvideo input takes them: plane after plane, rows
    // unpadded. `packed` holds width x height pixels at the input bits, and `readable` bytes from
    // it on may be read (a frame without enough after it is copied first). The bytes stay valid
    // until the next call. Throws VideoError when the libraries fail.
    const std::vector<unsigned char>& Convert(const unsigned char* packed, size_t readable);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace mz
