// Video files read frame by frame through ffmpeg over pipes, and written by ffmpeg's libraries in the
// program or by ffmpeg over a pipe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/tool/ChildProcess.h"
#include "standalone/media/AtomicFile.h"
#include "standalone/media/ImageFile.h"
#include "standalone/media/VideoFormat.h"

struct AVFrame;

namespace mz {

class EncoderConversion;
class PipeWriter;
class VideoEncoder;

// A video could not be read or written. When ffmpeg failed, the message goes on with the
// command that failed and the last lines ffmpeg wrote.
struct VideoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Whether the name is a video file by its extension (.mp4 .m4v .mov .mkv .webm .avi .gif).
bool IsVideoPath(const std::filesystem::path& path);

// The name ffmpeg and its libraries open a file by: "file:" keeps a name that starts with '-'
// or looks like a protocol from being read as either.
std::string FileUrl(const std::filesystem::path& path);

// Whether ffmpeg can be run.
bool VideoToolsAvailable();

// What a video file holds: its first video stream and whether it has sound.
struct VideoInfo {
    int width = 0, height = 0;  // as shown: the coded size turned by the display matrix
    int coded_width = 0, coded_height = 0;
    int orientation = 1;        // the display matrix's turn, as an EXIF orientation
    std::string codec;          // "h264", "vp9"
    std::string pix_fmt;        // "yuv420p10le"
    int bits = 8;               // bits per sample of the coded pictures
    bool alpha = false;         // the pictures carry alpha (VP9's too, which only libvpx decodes)
    std::string decoder;        // the decoder to use instead of ffmpeg's own; empty: ffmpeg's
    VideoColour colour;         // as tagged
    bool frames_stated = false; // `frames` is the file's own count, not an estimate
    std::string rate;          // frames per second as a fraction: "30000/1001"
    double fps = 0;            // the same as a number
    bool variable_rate = false;  // the average rate differs from the nominal one
    long frames = -1;          // as the file states it, else duration x rate; -1 unknown
    double duration = 0;       // seconds; 0 unknown
    std::string audio_codec;   // first sound stream's codec ("aac", "pcm_s16le"); empty: none
};

// Throws VideoError when the file is missing or holds no video stream ffmpeg can read.
VideoInfo ProbeVideo(const std::filesystem::path& path);

struct VideoReadOptions {
    // Frames per second to read at: ffmpeg repeats or drops frames to keep the clip's timing.
    // 0 reads every frame at the video's own rate (a variable rate is evened out to its average).
    double fps = 0;
    // Decode no more than this many frames (ffmpeg then stops by itself); -1: to the end.
    long max_frames = -1;
    // The first frame to decode: ffmpeg seeks to the key frame before it and decodes from there,
    // so the frames come as a read from the start would give them. Only a video read at its own
    // steady rate can start later (CanStartAt); `max_frames` still counts from frame 0.
    long start_frame = 0;
    // Spreads each frame's conversion to float: calls body(0) .. body(count - 1) and returns when
    // all are done, on several threads where it can. Empty: in turn, on the reader's thread.
    using Spread = std::function<void(int count, const std::function<void(int)>& body)>;
    Spread spread;
    // Frames laid out as the host's worlds of `layout.depth` hold them (Image::world) instead of
    // as float, where FramesFitWorldLayout says they can be; depth 0: always float.
    WorldLayout layout;
};

// Decodes a video's frames in order as straight RGBA float images, the way a player shows them:
// turned by the display matrix, converted to RGB with the stream's own matrix and range (or the
// ones players assume), with the alpha of the codecs that carry it.
class VideoReader {
public:
    // Throws VideoError when the file cannot be opened or holds no video.
    explicit VideoReader(const std::filesystem::path& path, const VideoReadOptions& options = {});
    // The same with what ProbeVideo said about the file already: a clip opened again skips it.
    VideoReader(const std::filesystem::path& path, const VideoInfo& info, const VideoReadOptions& options);
    ~VideoReader();  // as Close
    VideoReader(const VideoReader&) = delete;
    VideoReader& operator=(const VideoReader&) = delete;

    const VideoInfo& Info() const { return info_; }
    int Width() const { return info_.width; }
    int Height() const { return info_.height; }
    // The rate the frames come at: the one asked for, else the video's.
    double Fps() const { return fps_; }
    // Whether a reader with these options may start past frame 0: frames at the video's own
    // steady rate, numbered by their time stamps.
    static bool CanStartAt(const VideoInfo& info, const VideoReadOptions& options);
    // The number of the frame Next gives next.
    long NextFrame() const { return next_frame_; }
    // The next frame, into `frame` (its storage reused); false at the end of the video, also
    // where a file cut short ends before the frame count it states (ffmpeg fails on the cut
    // packet and says the file is partial; the frames before it are whole). Throws
    // VideoError when ffmpeg failed or ended in the middle of a frame, or delivered a frame of
    // another size than the video announced (never a picture), and again on every later call: a
    // new reader starts over.
    bool Next(Image& frame);
    // Reads past the next frame without converting it; false at the end, errors as Next.
    bool Skip();
    // Stops reading before the end: ffmpeg is told through its closed pipe, and what it says
    // about that is not shown.
    void Close();

private:
    std::filesystem::path path_;
    VideoInfo info_;
    double fps_ = 0;
    std::vector<std::string> command_;
    std::unique_ptr<ChildProcess> decoder_;
    std::string failure_;  // why decoding stopped early; empty while it goes on
    std::vector<unsigned char> raw_;
    long next_frame_ = 0;
    int pipe_bits_ = 16;  // of the samples ffmpeg pipes: 8 or 16
    int pipe_channels_ = 4;  // 3: RGB, the alpha opaque
    VideoReadOptions::Spread spread_;
    WorldLayout layout_;
    Image turned_;  // a frame as coded, before the display matrix turns it
};

// The filter that converts a clip's decoded pictures to RGB as VideoReader does (its scale filter
// with the clip's matrix and range), in ffmpeg's filter syntax.
std::string ColourConversionFilter(const VideoInfo& info);

// The samples VideoReader has ffmpeg make for a clip: 8 or 16 bits (big-endian), RGB or RGBA.
struct PipeSamples {
    int bits = 8;
    int channels = 4;
};
PipeSamples PipeSamplesFor(const VideoInfo& info);

// Whether frames of `info` can come laid out for worlds of `layout`: an upright clip of 8-bit
// pipe samples into 8-bit worlds, whose levels are exactly the floats of its float frames.
bool FramesFitWorldLayout(const VideoInfo& info, const WorldLayout& layout);

// Samples of that kind for `info`'s coded size, rows `raw_pitch` bytes apart, into `frame`: laid
// out as `layout` says where FramesFitWorldLayout, each level the one the float frame converts to
// in such a world; else as straight RGBA float, turned upright by the display matrix through
// `turned`. `spread` as in VideoReadOptions.
void PipedSamplesToImage(const unsigned char* raw, std::size_t raw_pitch, PipeSamples pipe, const VideoInfo& info,
                         const WorldLayout& layout, const VideoReadOptions::Spread& spread, Image& frame, Image& turned);

// The sound of a video file, to go under the frames of a video output from `start` seconds on,
// for as long as the frames last.
struct SoundSource {
    std::filesystem::path file;
    std::string codec;  // as ProbeVideo reports it
    double start = 0;
    // The number of frames it goes under, where that is known before they are written: the
    // encoder then puts the sound under them as it encodes them, and only a different count
    // written costs a second pass. -1: the second pass, once the frames are written.
    long frames = -1;
};

// How a container takes a sound of this codec: "copy" when it can hold the stream as it is,
// else the encoder it is re-encoded with ("aac", "libopus", ...); empty when the container has
// no sound (.gif).
std::string SoundCodecFor(const std::filesystem::path& output, const std::string& codec);

// How a video output is encoded beyond what its container chooses.
struct VideoWriteOptions {
    // The colour of a video input the frames came from: the output keeps its matrix, primaries
    // and transfer. Null: BT.709.
    const VideoColour* colour = nullptr;
    std::optional<int> crf;      // H.264 (0 to 51) or VP9 (0 to 63) quality; unset: the default
    std::string prores_profile;  // proxy, lt, standard, hq, 4444, 4444xq; empty: 4444
    std::string pix_fmt;         // the encoder's pixel format; empty: the container's
    // The precision of the samples piped to ffmpeg: 8 (what an 8-bit render holds exactly) or
    // 16; PipeSampleBits says which.
    int pipe_bits = 16;
    // The frames are converted to the encoder's pixel format in the program; false: by ffmpeg
    // (the same bytes, with more work on ffmpeg's main thread and more bytes through the pipe).
    bool convert_in_process = true;
    // The frames are encoded and muxed in the program with ffmpeg's libraries, where they are
    // converted here and the sound (if any) is copied or added in a pass of its own; false, and
    // for GIF's palette: by an ffmpeg process fed through a pipe (the same video packets).
    bool encode_in_process = true;
};

// Checks the options against the output's container before any frame is rendered; throws
// VideoError saying what the option takes.
void CheckVideoWriteOptions(const std::filesystem::path& path, const VideoWriteOptions& options);

// The precision of the samples to pipe to the encoder of `output` for a render at
// `render_depth` bits: 8 where the render is 8-bit and the encoder keeps 8 bits per sample
// (as H.264 and VP9 at 4:2:0, MPEG-4 and GIF do by default), which ffmpeg converts fastest; else 16, since ffmpeg's
// widening of 8-bit samples differs from the 16-bit rounding of the same values.
int PipeSampleBits(const std::filesystem::path& output, int render_depth, const VideoWriteOptions& options = {});

// Whether a VideoWriter with these options converts 8-bit frames to the encoder's format in the
// program, where it reads rows of A, R, G, B samples (WriteArgbRows) as they lie, without their
// packing first.
bool TakesArgbRows(const std::filesystem::path& output, const VideoWriteOptions& options);

// A frame as rows of 8-bit A, R, G, B samples (the standalone host's 8-bit worlds): `stride`
// bytes apart from `first` on, of which `readable` may be read.
struct ArgbRows {
    int width = 0, height = 0;
    const unsigned char* first = nullptr;
    size_t stride = 0;
    size_t readable = 0;
};

// Encodes frames into a video file that appears only when Finish succeeds. The codec follows the
// container: .mov ProRes 4444 and .mkv FFV1 keep alpha, .webm VP9 with alpha, .mp4/.m4v H.264
// (its index at the front, for playing while it downloads), .avi MPEG-4 part 2, .gif a palette.
// YUV outputs are converted with the matrix they are tagged with. With a sound, Finish puts it
// under the frames (copied or re-encoded as SoundCodecFor says, cut to the frames' length).
class VideoWriter {
public:
    VideoWriter(const std::filesystem::path& path, int width, int height, double fps,
                const SoundSource* sound = nullptr, const VideoWriteOptions& options = {});
    ~VideoWriter();  // without Finish: the encoder is stopped and nothing is left behind
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    // Frames go into the encoder's pipe on a thread of the writer's own while the next is
    // converted; a failure to write one is reported by a later call.
    void Write(const Image& frame);
    // A frame already packed for the pipe: of the writer's size, at its pipe bits.
    void WritePacked(const PackedPicture& frame);
    // A frame of the writer's size as 8-bit rows, for a writer at 8 pipe bits.
    void WriteArgbRows(const ArgbRows& frame);
    void Finish();
    // Whether the frames are converted to the encoder's format here rather than by ffmpeg.
    bool ConvertsFrames() const { return conversion_ != nullptr; }
    // Whether the frames are encoded in the program rather than by an ffmpeg process.
    bool EncodesInProcess() const { return in_process_ != nullptr; }

private:
    // Puts the sound under the video of `frames` into `output`.
    void AddSound(const std::filesystem::path& frames, const std::filesystem::path& output);

    AtomicFile file_;
    std::unique_ptr<AtomicFile> frames_file_;  // the frames alone, before the sound is added
    int width_, height_;
    double fps_;
    int pipe_bits_;
    long written_ = 0;
    std::unique_ptr<SoundSource> sound_;
    bool sound_with_frames_ = false;  // the encoder muxes the sound, cut to sound_->frames
    std::vector<std::string> command_;
    std::unique_ptr<ChildProcess> encoder_;
    // Null where ffmpeg takes the frames as they are packed, or converts them itself.
    std::unique_ptr<EncoderConversion> conversion_;
    // The same conversion for frames that come as 8-bit rows; made with the first of them.
    std::unique_ptr<EncoderConversion> rows_conversion_;
    std::string chain_, encoder_format_;  // what the conversions convert to
    std::vector<unsigned char> packed_;  // a frame Write packs
    std::vector<unsigned char> converted_;  // the next converted frame, while the last is written
    std::unique_ptr<PipeWriter> pipe_;
    // Encoding in the program: the encoder, and the frame each conversion fills for it.
    std::unique_ptr<VideoEncoder> in_process_;
    AVFrame* frame_ = nullptr;

    void CheckSize(int width, int height) const;
    // The frame whose rows start at `first`, `stride` bytes apart, `readable` bytes of them;
    // `conversion` the one for its samples.
    void SendFrame(EncoderConversion* conversion, const unsigned char* first, size_t stride, size_t size, size_t readable);
    // Stops the writer's thread and says why ffmpeg took no more.
    [[noreturn]] void FailToSend();
    // Starts the ffmpeg process that encodes the frames, piped as `format` at this size.
    void StartChild(const std::string& format, int pipe_width, int pipe_height, bool filters,
                    const VideoWriteOptions& options);
};

}  // namespace mz
