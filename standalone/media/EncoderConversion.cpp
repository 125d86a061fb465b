// A video encoder's pixel conversion run in the program: a libavfilter graph from packed RGB(A)
// to the encoder's format, its output laid out as ffmpeg's rawvideo input reads it.
#include "standalone/media/EncoderConversion.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>

#include "standalone/media/FilterGraph.h"
#include "standalone/media/Video.h"

namespace mz {
namespace {

static_assert(PackedPicture::kReadSlack >= AV_INPUT_BUFFER_PADDING_SIZE, "packed pictures are read as far as ffmpeg's own frames");

// The caller's bytes are lent to the graph for one frame, never freed by it.
void LentBytes(void*, uint8_t*) {}

}  // namespace

struct EncoderConversion::State {
    AVFilterGraph* graph = nullptr;
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    AVFrame* in = nullptr;
    AVFrame* out = nullptr;
    int width = 0, height = 0;
    AVPixelFormat in_format = AV_PIX_FMT_RGBA;
    int pixel_bytes = 4;
    int out_width = 0, out_height = 0;
    AVPixelFormat out_format = AV_PIX_FMT_NONE;
    int64_t next_pts = 0;
    bool failed = false;
    size_t out_size = 0;
    std::vector<unsigned char> padded;  // a frame of an odd width, followed by zeros

    ~State()
    {
        av_frame_free(&out);
        av_frame_free(&in);
        avfilter_graph_free(&graph);
    }

    [[noreturn]] void Fail(const std::string& what, int err)
    {
        failed = true;
        throw VideoError("converting frames for the encoder: " + what + (err < 0 ? " (" + FfmpegErrorText(err) + ")" : std::string()));
    }

    void Build(const std::string& chain, const std::string& pix_fmt)
    {
        QuietFfmpegLibraries();
        out_format = av_get_pix_fmt(pix_fmt.c_str());
        if (out_format == AV_PIX_FMT_NONE) Fail("ffmpeg's libraries know no pixel format " + pix_fmt, 0);
        in = av_frame_alloc();
        out = av_frame_alloc();
        if (!in || !out) Fail("out of memory", AVERROR(ENOMEM));
        const std::string args = "video_size=" + std::to_string(width) + "x" + std::to_string(height) +
                                 ":pix_fmt=" + std::to_string(int(in_format)) + ":time_base=1/1:pixel_aspect=0/1";
        if (const auto failure = BuildFilterGraph(graph, source, sink, args, chain, out_format))
            Fail(failure->step, failure->err);
        out_width = av_buffersink_get_w(sink);
        out_height = av_buffersink_get_h(sink);
        const int size = av_image_get_buffer_size(out_format, out_width, out_height, 1);
        if (size <= 0) Fail("no frame size for " + pix_fmt, size);
        out_size = size_t(size);
    }
};

EncoderConversion::EncoderConversion(int width, int height, ConversionInput input, const std::string& chain,
                                     const std::string& pix_fmt)
    : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.width = width;
    s.height = height;
    s.in_format = input == ConversionInput::Rgba16 ? AV_PIX_FMT_RGBA64LE
                  : input == ConversionInput::Argb8 ? AV_PIX_FMT_ARGB
                                                    : AV_PIX_FMT_RGBA;
    s.pixel_bytes = input == ConversionInput::Rgba16 ? 8 : 4;
    s.Build(chain, pix_fmt);
}

EncoderConversion::~EncoderConversion() = default;

int EncoderConversion::Width() const { return state_->out_width; }
int EncoderConversion::Height() const { return state_->out_height; }

void EncoderConversion::Run(const unsigned char* first, size_t stride, size_t readable)
{
    State& s = *state_;
    if (s.failed) s.Fail("the conversion failed before", 0);
    const size_t row = size_t(s.width) * size_t(s.pixel_bytes);
    const size_t extent = stride * size_t(s.height - 1) + row;  // from the first sample to past the last
    // The scaler's vector loops read up to ffmpeg's padding past the last row, which its own
    // frames have. At an odd width the conversion to subsampled chroma uses one pixel past each
    // row: the next row's first in a packed frame, and past the last row the zeros that pad
    // ffmpeg's frames. The frame is copied, rows packed, in front of such zeros then, or where it
    // has no padding; else it is read where it is, whatever lies between its rows.
    if (s.width % 2 != 0 || readable < extent + AV_INPUT_BUFFER_PADDING_SIZE) {
        const size_t size = row * size_t(s.height);
        if (s.padded.size() != size + AV_INPUT_BUFFER_PADDING_SIZE) s.padded.assign(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        if (stride == row) {
            std::memcpy(s.padded.data(), first, size);
        } else {
            for (int y = 0; y < s.height; ++y) std::memcpy(s.padded.data() + size_t(y) * row, first + size_t(y) * stride, row);
        }
        first = s.padded.data();
        stride = row;
    }
    // The frame refers to the caller's bytes, read-only, so that no filter writes into them; the
    // reference kept here shows the graph has let go of them once the frame is out.
    const size_t lent_size = stride * size_t(s.height - 1) + row;
    AVBufferRef* lent = av_buffer_create(const_cast<uint8_t*>(first), lent_size, LentBytes, nullptr, AV_BUFFER_FLAG_READONLY);
    if (!lent) s.Fail("out of memory", AVERROR(ENOMEM));
    s.in->buf[0] = av_buffer_ref(lent);
    if (!s.in->buf[0]) {
        av_buffer_unref(&lent);
        s.Fail("out of memory", AVERROR(ENOMEM));
    }
    s.in->data[0] = const_cast<uint8_t*>(first);
    s.in->linesize[0] = int(stride);
    s.in->width = s.width;
    s.in->height = s.height;
    s.in->format = s.in_format;
    s.in->sample_aspect_ratio = AVRational{0, 1};
    s.in->pts = s.next_pts++;
    int err = av_buffersrc_add_frame_flags(s.source, s.in, 0);
    av_frame_unref(s.in);
    if (err >= 0) err = av_buffersink_get_frame(s.sink, s.out);
    if (err >= 0 && (s.out->width != s.out_width || s.out->height != s.out_height || s.out->format != s.out_format))
        err = AVERROR_BUG;
    // The output frame may hold the input only where a filter passed it on or kept it: either
    // would read bytes the caller reuses, so the conversion never goes on after that.
    const bool held = av_buffer_get_ref_count(lent) > 1;
    av_buffer_unref(&lent);
    if (err < 0 || held) av_frame_unref(s.out);
    if (err < 0) s.Fail("cannot convert a frame", err);
    if (held) s.Fail("a filter kept the frame past its conversion", 0);
}

void EncoderConversion::Convert(const unsigned char* first, size_t stride, size_t readable, std::vector<unsigned char>& out)
{
    State& s = *state_;
    Run(first, stride, readable);
    out.resize(s.out_size);
    const int err = av_image_copy_to_buffer(out.data(), int(out.size()), s.out->data, s.out->linesize, s.out_format,
                                            s.out_width, s.out_height, 1);
    av_frame_unref(s.out);
    if (err < 0) s.Fail("cannot convert a frame", err);
}

void EncoderConversion::Convert(const unsigned char* first, size_t stride, size_t readable, AVFrame* out)
{
    State& s = *state_;
    Run(first, stride, readable);
    av_frame_unref(out);
    av_frame_move_ref(out, s.out);
}

}  // namespace mz
