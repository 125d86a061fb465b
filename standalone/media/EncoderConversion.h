// Packed RGB(A) frames turned into a video encoder's own pixel format inside the program, with
// ffmpeg's filter library, so that the encoder process neither converts nor reads four bytes a pixel.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct AVFrame;

namespace mz {

// The samples a conversion reads: 8-bit R, G, B, A; 16-bit little-endian R, G, B, A; 8-bit A, R,
// G, B (the standalone host's 8-bit worlds).
enum class ConversionInput { Rgba8, Rgba16, Argb8 };

// One filter chain, set up once, that every frame of a video goes through: the chain ffmpeg would
// run on the frames piped to it (`chain` in its filter syntax, ending in the encoder's format),
// with the scaler flags its command-line tool gives a filter graph, so that the pixels are the
// same as when ffmpeg converts them itself.
class EncoderConversion {
public:
    // Frames of `width` x `height` pixels of `input` samples into `pix_fmt`. Throws VideoError
    // when the libraries cannot set the chain up (an unknown pixel format, a filter they do not
    // have).
    EncoderConversion(int width, int height, ConversionInput input, const std::string& chain, const std::string& pix_fmt);
    ~EncoderConversion();
    EncoderConversion(const EncoderConversion&) = delete;
    EncoderConversion& operator=(const EncoderConversion&) = delete;

    // The size of the converted frames (a chain may pad them).
    int Width() const;
    int Height() const;
    // The frame whose rows start at `first`, `stride` bytes apart, converted into `out` as
    // ffmpeg's rawvideo input takes it: plane after plane, rows unpadded. `readable` bytes from
    // `first` on may be read (a frame without enough after its last row is copied first). Throws
    // VideoError when the libraries fail.
    void Convert(const unsigned char* first, size_t stride, size_t readable, std::vector<unsigned char>& out);
    // The same, the converted picture given as the libraries' own frame (`out`'s picture
    // replaced), for an encoder in the program to take without a copy.
    void Convert(const unsigned char* first, size_t stride, size_t readable, AVFrame* out);

private:
    // Leaves the converted picture in the state's output frame.
    void Run(const unsigned char* first, size_t stride, size_t readable);

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace mz
