// The command's stages: frame sources read in any order, frame sinks, and the driver that runs
// them at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/tool/ChildProcess.h"
#include "standalone/media/ClipDecoder.h"
#include "standalone/media/ImageFile.h"
#include "standalone/media/Video.h"
#include "standalone/media/VideoFormat.h"
#include "standalone/host/HostDriver.h"
#include "standalone/host/HostPool.h"
#include "standalone/host/HostWorld.h"
#include "standalone/session/FramePipeline.h"
#include "standalone/session/FrameSource.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WorldLaidPicture.h"

namespace {

using mz::Image;
using mz::SourcePicture;

// A clip of `frames` frames at `rate` (10 fps) whose every frame differs from the others
// (testsrc draws a moving gradient and a frame counter), with a tone where `sound` says.
std::string MakeClip(const mz::test::ScratchFolder& folder, const std::string& name, int frames,
                     const std::vector<std::string>& codec, const std::string& rate = "10", bool sound = false)
{
    const std::string path = mz::test::PathUtf8(folder.Path() / name);
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=" + rate};
    // A tone as long as the frames last.
    if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-shortest"});
    args.insert(args.end(), {"-frames:v", std::to_string(frames)});
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(path);
    mz::ChildProcess p(args, mz::ChildProcess::Pipe::FromChild);
    EXPECT_EQ(p.Finish(), 0) << name;
    return path;
}

class FrameSources : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!mz::VideoToolsAvailable()) GTEST_SKIP() << "ffmpeg is not installed";
    }
    mz::test::ScratchFolder folder_{"mz_frame_stages"};
};

TEST_F(FrameSources, AStillIsOnePictureForEveryFrame)
{
    const auto source = mz::OpenFrameSource("");
    const SourcePicture first = source->Read(0);
    ASSERT_TRUE(first);
    EXPECT_FALSE(source->Facts().clip);
    EXPECT_EQ(source->Facts().depth, 32);  // the test picture is drawn in float
    for (long frame : {5L, 0L, 1000L}) EXPECT_EQ(source->Read(frame), first) << frame;
}

// Every order of reads gives the frames a read from the start gives, for containers whose seeks
// land differently (key frames every 12 frames in H.264 with B-frames; every frame in FFV1);
// reads behind and far ahead start the clip again near the frame.
TEST_F(FrameSources, AClipGivesTheSameFramesInAnyOrder)
{
    constexpr int kFrames = 120;  // more than the read-ahead, so that a jump starts the clip again
    static_assert(kFrames > mz::kClipReadAhead + 10);
    const std::vector<std::vector<std::string>> codecs = {
        {"-c:v", "libx264", "-g", "12", "-bf", "2", "-pix_fmt", "yuv420p"},
        {"-c:v", "ffv1"},
    };
    const char* names[] = {"clip.mp4", "clip.mkv"};
    for (size_t k = 0; k < codecs.size(); ++k) {
        const std::string clip = MakeClip(folder_, names[k], kFrames, codecs[k]);
        std::vector<Image> in_order;
        {
            const auto source = mz::OpenFrameSource(clip);
            EXPECT_TRUE(source->Facts().clip);
            EXPECT_EQ(source->Facts().frames, kFrames) << clip;
            for (long f = 0;; ++f) {
                const SourcePicture p = source->Read(f);
                if (!p) break;
                in_order.push_back(*p);
            }
            EXPECT_EQ(source->FramesFound(), kFrames) << clip;
        }
        ASSERT_EQ(in_order.size(), size_t(kFrames)) << clip;
        const auto source = mz::OpenFrameSource(clip);
        // Ahead by a little, the same again, back, far ahead, back to the start, the last.
        for (long f : {3L, 4L, 4L, 9L, 2L, 100L, 61L, 13L, 0L, 119L, 118L}) {
            const SourcePicture p = source->Read(f);
            ASSERT_TRUE(p) << clip << " frame " << f;
            EXPECT_EQ(p->rgba, in_order[size_t(f)].rgba) << clip << " frame " << f;
        }
        EXPECT_EQ(source->Read(kFrames), nullptr) << clip;
        EXPECT_EQ(source->Read(kFrames + 500), nullptr) << clip;
        EXPECT_EQ(source->Read(7)->rgba, in_order[7].rgba) << clip << ": after the end";
    }
}

// The decoder kept open in the program gives the piped reader's pictures, frame for frame, in any
// order: seeks back and far ahead, reading on over a key frame, frames kept from before a jump,
// and the end. Each clip stresses
// one of its paths: B-frames left undecoded before the frame sought (H.264), every frame a key
// frame (FFV1), 16-bit samples (10-bit H.264), a display matrix (turned H.264), VP9's alpha
// through libvpx, a stream whose time stamps start late, and one whose stamps are rounded.
// Clips of the kinds the decoders treat apart: B-frames, intra only, deep samples, a display
// matrix, alpha, a late start, a rate the time stamps do not divide.
struct Clip {
    const char* name;
    std::vector<std::string> codec;
    const char* rate = "10";
};
const std::vector<Clip>& DecoderClips()
{
    static const std::vector<Clip> clips = {
        {"bframes.mp4", {"-c:v", "libx264", "-g", "25", "-bf", "3", "-pix_fmt", "yuv420p"}},
        {"intra.mkv", {"-c:v", "ffv1"}},
        {"deep.mkv", {"-c:v", "libx264", "-g", "30", "-pix_fmt", "yuv420p10le"}},
        {"turned.mp4", {"-c:v", "libx264", "-g", "30", "-pix_fmt", "yuv420p", "-metadata:s:v:0", "rotate=90"}},
        {"alpha.webm", {"-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-g", "30", "-deadline", "realtime"}},
        {"late.mp4", {"-c:v", "libx264", "-g", "30", "-output_ts_offset", "3.3"}},
        // Time stamps in milliseconds for a rate they do not divide, with B-frames.
        {"ntsc.mkv", {"-c:v", "libx264", "-g", "20", "-bf", "2"}, "30000/1001"},
    };
    return clips;
}

TEST_F(FrameSources, TheDecoderInTheProgramGivesThePipedReadersFrames)
{
    constexpr int kFrames = 90;
    for (const Clip& c : DecoderClips()) {
        const std::string clip = MakeClip(folder_, c.name, kFrames, c.codec, c.rate);
        const mz::VideoInfo info = mz::ProbeVideo(clip);
        std::vector<Image> in_order;
        {
            mz::VideoReader piped(clip, info, {});
            for (Image frame; piped.Next(frame);) in_order.push_back(frame);
        }
        ASSERT_EQ(in_order.size(), size_t(kFrames)) << c.name;
        ASSERT_TRUE(mz::ClipDecoder::CanDecode(info, {})) << c.name;
        mz::ClipDecoder decoder(clip, info);
        Image picture;
        // In order from the start, then: back, on over a key frame, far ahead, the same again,
        // back to the start, the last two, past the end, and back after it.
        std::vector<long> order;
        for (long f = 0; f < 8; ++f) order.push_back(f);
        for (long f : {3L, 24L, 27L, 31L, 80L, 80L, 59L, 0L, 1L, 88L, 89L}) order.push_back(f);
        for (long f : order) {
            ASSERT_TRUE(decoder.Read(f, picture)) << c.name << " frame " << f;
            EXPECT_EQ(picture.width, in_order[size_t(f)].width) << c.name;
            EXPECT_EQ(picture.rgba, in_order[size_t(f)].rgba) << c.name << " frame " << f;
        }
        // After a jump, the frames passed on the way to it come again without decoding: the
        // decoder does not move.
        ASSERT_TRUE(decoder.Read(59, picture)) << c.name;
        const long kept = decoder.KeptFrom();
        EXPECT_TRUE(kept >= 53 && kept < 59) << c.name << ": " << kept;
        for (long f = 59; f >= kept && kept >= 0; --f) {
            ASSERT_TRUE(decoder.Read(f, picture)) << c.name << " frame " << f;
            EXPECT_EQ(picture.rgba, in_order[size_t(f)].rgba) << c.name << " frame " << f << " kept";
            EXPECT_EQ(decoder.NextFrame(), 60) << c.name << " frame " << f;
        }
        EXPECT_FALSE(decoder.Read(kFrames, picture)) << c.name;
        EXPECT_EQ(decoder.NextFrame(), kFrames) << c.name;
        ASSERT_TRUE(decoder.Read(45, picture)) << c.name;
        EXPECT_EQ(picture.rgba, in_order[45].rgba) << c.name << ": after the end";
    }
}

// Every level of 8-bit RGB and RGBA pipe samples goes into the layer layout as the host lays out
// its float, in rows of a width four does not divide; 16-bit samples, finer than a 16-bit world,
// stay float.
TEST(PipedSamples, EveryLevelGoesIntoTheLayerLayoutAsItsFloatDoes)
{
    struct Case {
        const char* name;
        int bits;  // of the clip
        bool alpha;
    };
    for (const Case c : {Case{"8-bit RGB", 8, false}, Case{"8-bit RGBA", 8, true}, Case{"16-bit RGBA", 10, true}}) {
        SCOPED_TRACE(c.name);
        mz::VideoInfo info;
        info.bits = c.bits;
        info.alpha = c.alpha;
        const mz::PipeSamples pipe = mz::PipeSamplesFor(info);
        const int levels = pipe.bits == 16 ? 65536 : 256;
        // Each level in every channel: a row of `levels` pixels, rotated by a quarter a row.
        info.coded_width = info.width = levels + 3;
        info.coded_height = info.height = 4;
        const size_t sample_bytes = size_t(pipe.bits / 8);
        const size_t pitch = size_t(info.coded_width) * size_t(pipe.channels) * sample_bytes + 5;
        std::vector<unsigned char> raw(pitch * size_t(info.coded_height));
        for (int y = 0; y < info.coded_height; ++y)
            for (int x = 0; x < info.coded_width; ++x)
                for (int ch = 0; ch < pipe.channels; ++ch) {
                    const unsigned level = unsigned(x + ch * levels / 4 + y * 7) % unsigned(levels);
                    unsigned char* at = raw.data() + size_t(y) * pitch + (size_t(x) * size_t(pipe.channels) + size_t(ch)) * sample_bytes;
                    if (pipe.bits == 16) at[0] = (unsigned char)(level >> 8), at[1] = (unsigned char)(level & 0xFF);
                    else at[0] = (unsigned char)level;
                }
        const mz::WorldLayout layout = mz::LayerWorldLayout(pipe.bits);
        Image floats, laid, turned;
        mz::PipedSamplesToImage(raw.data(), pitch, pipe, info, {}, {}, floats, turned);
        mz::PipedSamplesToImage(raw.data(), pitch, pipe, info, layout, mz::RunOnHostWorkers, laid, turned);
        EXPECT_EQ(mz::FramesFitWorldLayout(info, layout), pipe.bits == 8);
        if (pipe.bits == 16) {
            EXPECT_FALSE(laid.InWorldLayout());
            EXPECT_EQ(laid.rgba, floats.rgba);
            continue;
        }
        ASSERT_TRUE(laid.InWorldLayout());
        EXPECT_EQ(laid.world_bytes, mz::test::WorldLaidPicture(floats, layout).world_bytes);
    }
}

// Frames decoded into the layer worlds' layout hold the very bytes the host lays their float
// frames out in, from either decoder, in any order; a clip that must be turned, or is not as deep
// as the worlds, comes as float.
TEST_F(FrameSources, FramesInTheLayerLayoutHoldTheBytesOfTheirFloatFrames)
{
    constexpr int kFrames = 30;
    const std::vector<long> order = {0, 1, 2, 17, 5, 29, 28};
    std::vector<Clip> clips = DecoderClips();
    // Rows of a width that the decoders' four-pixel steps do not divide.
    clips.push_back({"narrow.mp4", {"-vf", "crop=30:24:0:0", "-c:v", "libx264", "-pix_fmt", "yuv420p"}});
    clips.push_back({"narrow-alpha.mov", {"-vf", "crop=30:24:0:0", "-c:v", "png", "-pix_fmt", "rgba"}});
    for (const Clip& c : clips) {
        SCOPED_TRACE(c.name);
        const std::string clip = MakeClip(folder_, c.name, kFrames, c.codec, c.rate);
        const mz::VideoInfo info = mz::ProbeVideo(clip);
        const int own_depth = info.bits > 8 ? 16 : 8;
        for (int depth : {8, 16}) {
            SCOPED_TRACE(depth);
            const mz::WorldLayout layout = mz::LayerWorldLayout(depth);
            const bool fits = depth == 8 && own_depth == 8 && info.orientation == 1;
            EXPECT_EQ(mz::FramesFitWorldLayout(info, layout), fits);
            const auto expect_laid_out = [&](const Image& got, const Image& want, long f) {
                EXPECT_EQ(got.InWorldLayout(), fits) << f;
                if (!fits) {
                    EXPECT_EQ(got.rgba, want.rgba) << f;
                    return;
                }
                EXPECT_TRUE(got.rgba.empty()) << f;
                EXPECT_EQ(got.width, want.width) << f;
                EXPECT_EQ(got.height, want.height) << f;
                EXPECT_EQ(got.world_bytes, mz::test::WorldLaidPicture(want, layout).world_bytes) << f;
            };
            mz::ClipDecoder floats(clip, info);
            mz::ClipDecoder laid(clip, info, mz::RunOnHostWorkers, layout);
            Image want, got;
            for (long f : order) {
                ASSERT_TRUE(floats.Read(f, want)) << f;
                ASSERT_TRUE(laid.Read(f, got)) << f;
                expect_laid_out(got, want, f);
            }
            mz::VideoReadOptions read;
            read.layout = layout;
            mz::VideoReader piped_floats(clip, info, {}), piped(clip, info, read);
            for (long f = 0; f < 4; ++f) {
                ASSERT_TRUE(piped_floats.Next(want)) << f;
                ASSERT_TRUE(piped.Next(got)) << f;
                expect_laid_out(got, want, f);
            }
        }
    }
}

// A frame source asked to decode in the program gives the frames the piped one gives, in the
// orders the preview and a render ask for them, with a render's frame limit too.
TEST_F(FrameSources, AClipDecodedInTheProgramReadsLikeThePipedOne)
{
    const std::string clip = MakeClip(folder_, "clip.mp4", 40, {"-c:v", "libx264", "-g", "10", "-bf", "2"});
    struct Case {
        const char* name;
        long max_frames;  // -1: none
        std::vector<long> frames;
        long end;  // the first frame past the end
    };
    const Case cases[] = {
        {"jumps", -1, {0, 1, 17, 5, 39}, 40},
        {"a render from the start with --frames 0-11", 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12},
        {"a render of --frames 17-25", 26, {17, 18, 19, 20, 21, 22, 23, 24, 25}, 26},
        {"a render of a whole clip from frame 33", -1, {33, 34, 35, 36, 37, 38, 39}, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mz::FrameSourceOptions options;
        options.max_frames = c.max_frames;
        const auto piped = mz::OpenFrameSource(clip, options);
        options.decode_in_process = true;
        const auto decoded = mz::OpenFrameSource(clip, options);
        EXPECT_EQ(decoded->Facts().frames, piped->Facts().frames);
        EXPECT_EQ(decoded->Facts().fps, piped->Facts().fps);
        for (long f : c.frames) {
            const SourcePicture a = piped->Read(f), b = decoded->Read(f);
            ASSERT_TRUE(a && b) << f;
            EXPECT_EQ(a->rgba, b->rgba) << f;
        }
        EXPECT_EQ(piped->Read(c.end), nullptr);
        EXPECT_EQ(decoded->Read(c.end), nullptr);
        EXPECT_EQ(decoded->FramesFound(), piped->FramesFound());
        EXPECT_EQ(decoded->FramesFound(), c.end);
    }
}

// Frames come as ffmpeg's own RGBA decode gives them, whatever form they travel through the pipe
// in: with alpha where the clip has it, opaque where it has none.
TEST_F(FrameSources, AClipsFramesAreFfmpegsOwnRgbaDecode)
{
    struct Case {
        const char* name;
        std::vector<std::string> codec;
    };
    const Case cases[] = {
        {"opaque.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
        {"full-range.mp4", {"-c:v", "libx264", "-pix_fmt", "yuvj444p"}},
        {"alpha.mov", {"-c:v", "png", "-pix_fmt", "rgba"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string clip = MakeClip(folder_, c.name, 5, c.codec);
        const mz::VideoInfo info = mz::ProbeVideo(clip);
        const std::string raw = mz::test::PathUtf8(folder_.Path() / "frames.rgba");
        {
            mz::ChildProcess ffmpeg({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", clip, "-vf",
                                     mz::DecodingScale(mz::DecodingColour(info.colour, info.coded_width, info.coded_height)),
                                     "-f", "rawvideo", "-pix_fmt", "rgba", raw},
                                    mz::ChildProcess::Pipe::FromChild);
            ASSERT_EQ(ffmpeg.Finish(), 0);
        }
        std::ifstream in(folder_.Path() / "frames.rgba", std::ios::binary);
        const std::vector<unsigned char> expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const size_t frame_bytes = size_t(info.width) * size_t(info.height) * 4;
        ASSERT_EQ(expected.size(), 5 * frame_bytes);
        const auto source = mz::OpenFrameSource(clip);
        for (long f = 0; f < 5; ++f) {
            const SourcePicture p = source->Read(f);
            ASSERT_TRUE(p) << f;
            ASSERT_EQ(p->rgba.size(), frame_bytes);
            size_t differ = 0;
            for (size_t i = 0; i < frame_bytes; ++i)
                differ += p->rgba[i] != float(expected[size_t(f) * frame_bytes + i]) / 255.0f;
            EXPECT_EQ(differ, 0u) << "frame " << f;
        }
    }
}

// Pictures still held are not reused for later frames, however many are read meanwhile.
TEST_F(FrameSources, AHeldPictureStaysAsItWas)
{
    const std::string clip = MakeClip(folder_, "clip.mkv", 30, {"-c:v", "ffv1"});
    const auto source = mz::OpenFrameSource(clip);
    const SourcePicture held = source->Read(2);
    ASSERT_TRUE(held);
    const Image copy = *held;
    for (long f = 3; f < 30; ++f) {
        const SourcePicture p = source->Read(f);
        ASSERT_TRUE(p);
        EXPECT_NE(p.get(), held.get());
    }
    EXPECT_EQ(held->rgba, copy.rgba);
}

// The encoded packets of a video's first video stream (or of the streams `map` picks), one
// checksum line each, with their times.
std::string PacketSums(const std::string& video, const std::string& map = "0:v:0")
{
    mz::ChildProcess ffmpeg({"ffmpeg", "-v", "error", "-nostdin", "-i", video, "-map", map, "-c", "copy", "-f", "framemd5", "-"},
                            mz::ChildProcess::Pipe::FromChild);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, ffmpeg.Stream())) > 0;) text.append(buffer, n);
    EXPECT_EQ(ffmpeg.Finish(), 0) << video;
    // Comments name the file; the packet lines follow them.
    std::string packets;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') packets += line + "\n";
    return packets;
}

// `count` frames in which every sample differs from its neighbours and from frame to frame, alpha
// too.
std::vector<Image> EncoderTestFrames(int width, int height, int count)
{
    std::vector<Image> frames(static_cast<size_t>(count));
    for (int f = 0; f < count; ++f) {
        Image& image = frames[size_t(f)];
        image.width = width;
        image.height = height;
        image.rgba.resize(size_t(width) * height * 4);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                float* p = image.Pixel(x, y);
                p[0] = float((x * 37 + f * 11) % 256) / 255.0f;
                p[1] = float((y * 53 + x * 7) % 256) / 255.0f;
                p[2] = float((x * y + f * 29) % 1000) / 999.0f;
                p[3] = float((x + y + f) % 20) / 19.0f;
            }
    }
    return frames;
}

// Frames converted to the encoder's format in the program encode to the packets ffmpeg's own
// conversion of the same frames gives, for every container's chain: padding an odd size to 4:2:0,
// each matrix and range, 8 and 16-bit samples, alpha, a pixel format asked for.
TEST_F(FrameSources, FramesConvertedForTheEncoderHereEncodeAsFfmpegsOwnConversion)
{
    struct Case {
        const char* name;
        int pipe_bits;
        std::string pix_fmt;        // --pix-fmt; empty: the container's
        std::string prores_profile;
        bool bt601_full = false;    // a source tagged BT.601 full range, else none (BT.709 limited)
        bool converted = true;      // converted here; false: the frames go as they are
    };
    const Case cases[] = {
        {"odd.mp4", 8, "", ""},
        {"deep.mp4", 16, "", ""},
        {"full601.mp4", 8, "", "", true},
        {"yuv444.mp4", 8, "yuv444p", ""},
        {"alpha.mov", 16, "", ""},
        {"hq.mov", 16, "", "hq"},
        {"alpha.webm", 8, "", ""},
        {"mpeg4.avi", 8, "", ""},
        {"gbr.mkv", 16, "gbrp10le", ""},
        {"rgba.mkv", 16, "", "", false, false},
    };
    // 33 x 19: odd both ways.
    constexpr int kWidth = 33, kHeight = 19;
    const std::vector<Image> frames = EncoderTestFrames(kWidth, kHeight, 4);
    mz::VideoColour full601;
    full601.matrix = "smpte170m";
    full601.range = "pc";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sums[2];
        for (const bool here : {true, false}) {
            mz::VideoWriteOptions options;
            options.pipe_bits = c.pipe_bits;
            options.pix_fmt = c.pix_fmt;
            options.prores_profile = c.prores_profile;
            if (c.bt601_full) options.colour = &full601;
            options.convert_in_process = here;
            const std::string path = mz::test::PathUtf8(folder_.Path() / ((here ? "here-" : "ffmpeg-") + std::string(c.name)));
            mz::VideoWriter writer(path, kWidth, kHeight, 10, nullptr, options);
            EXPECT_EQ(writer.ConvertsFrames(), here && c.converted);
            for (const Image& frame : frames) writer.Write(frame);
            writer.Finish();
            sums[here] = PacketSums(path);
        }
        EXPECT_FALSE(sums[1].empty());
        EXPECT_EQ(sums[1], sums[0]);
    }
}

// 8-bit worlds whose rows the writer reads as they lie, padding between them, encode to the packets
// ffmpeg's own conversion of their pictures gives: at an even size, read in place whatever the
// padding holds; at an odd one, copied; with alpha; where the writer converts nothing itself,
// repacked for ffmpeg. Outputs of 16-bit samples and GIF do not take rows.
TEST_F(FrameSources, WorldRowsEncodeAsTheirPicturesDo)
{
    struct Case {
        const char* name;
        int width, height;
        bool converted = true;  // converted here; false: ffmpeg converts what the writer repacks
    };
    const Case cases[] = {
        {"even.mp4", 34, 18}, {"odd.mp4", 33, 19}, {"alpha.webm", 34, 18}, {"mpeg4.avi", 32, 20}, {"by-ffmpeg.mp4", 34, 18, false},
    };
    constexpr int kFrames = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<mz::HostWorld>> worlds;
        for (int f = 0; f < kFrames; ++f) {
            auto world = std::make_unique<mz::HostWorld>(c.width, c.height, 8, 0, 0, 32);
            for (int y = 0; y < c.height; ++y) {
                for (int x = 0; x < c.width; ++x) {
                    const float rgba[4] = {float((x * 37 + f * 11) % 256) / 255.0f, float((y * 53 + x * 7) % 256) / 255.0f,
                                           float((x * y + f * 29) % 256) / 255.0f, float((x + y + f) % 20) / 19.0f};
                    world->Store(x, y, rgba);
                }
                world->FillPadding(y, uint8_t(0x5A + y));  // never read as pixels
            }
            worlds.push_back(std::move(world));
        }
        mz::VideoWriteOptions options;
        options.pipe_bits = 8;
        options.convert_in_process = c.converted;
        EXPECT_EQ(mz::TakesArgbRows(c.name, options), c.converted);
        std::string sums[2];
        for (const bool rows : {true, false}) {
            mz::VideoWriteOptions by_ffmpeg = options;
            by_ffmpeg.convert_in_process = rows && c.converted;
            const std::string path = mz::test::PathUtf8(folder_.Path() / ((rows ? "rows-" : "pictures-") + std::string(c.name)));
            mz::VideoWriter writer(path, c.width, c.height, 10, nullptr, by_ffmpeg);
            for (const auto& world : worlds) {
                if (rows) {
                    const PF_EffectWorld& w = std::as_const(*world).World();
                    const size_t stride = size_t(w.rowbytes);
                    writer.WriteArgbRows({w.width, w.height, reinterpret_cast<const unsigned char*>(w.data), stride,
                                          world->ReadableBytes()});
                } else {
                    writer.Write(world->ToImage());
                }
            }
            writer.Finish();
            sums[rows] = PacketSums(path);
        }
        EXPECT_FALSE(sums[0].empty());
        EXPECT_EQ(sums[1], sums[0]);
    }
    mz::VideoWriteOptions deep;
    deep.pipe_bits = 16;
    EXPECT_FALSE(mz::TakesArgbRows("deep.mp4", deep));
    EXPECT_FALSE(mz::TakesArgbRows("alpha.mov", deep));
    mz::VideoWriteOptions eight;
    eight.pipe_bits = 8;
    EXPECT_FALSE(mz::TakesArgbRows("palette.gif", eight));
}

// The encoder in the program writes the packets the ffmpeg process writes for the same frames and
// options, the sound's too where it is copied from a clip (from a start within it, with B-frames
// in its video, an encoder's priming packet before its first sample): every container, 8 and
// 16-bit samples, frames that go as they are, a ProRes profile. Sound that must be re-encoded and
// GIF's palette stay with the process.
TEST_F(FrameSources, TheEncoderInTheProgramWritesThePacketsOfTheFfmpegProcess)
{
    const std::string aac = MakeClip(folder_, "aac.mp4", 40, {"-c:v", "libx264", "-bf", "2", "-g", "5", "-c:a", "aac"}, "10", true);
    const std::string pcm =
        MakeClip(folder_, "pcm.mov", 40, {"-c:v", "libx264", "-bf", "2", "-g", "5", "-c:a", "pcm_s16le"}, "10", true);
    struct Case {
        const char* name;
        int pipe_bits;
        std::string prores_profile;
        std::string pix_fmt;
        const std::string* sound;  // null: none
        const char* sound_codec;
        double start;
        bool in_process;
    };
    const Case cases[] = {
        {"plain.mp4", 8, "", "", nullptr, "", 0, true},
        {"sound.mp4", 8, "", "", &aac, "aac", 0, true},
        {"later.m4v", 8, "", "", &aac, "aac", 1.35, true},
        {"deep.mp4", 16, "", "yuv420p10le", &aac, "aac", 0.5, true},
        {"prores.mov", 16, "", "", &pcm, "pcm_s16le", 0.5, true},
        {"hq.mov", 16, "hq", "", &aac, "aac", 0, true},
        {"rgba.mkv", 16, "", "", &pcm, "pcm_s16le", 1, true},
        {"aac.mkv", 16, "", "gbrp10le", &aac, "aac", 1, true},
        {"alpha.webm", 8, "", "", nullptr, "", 0, true},
        {"mpeg4.avi", 8, "", "", &pcm, "pcm_s16le", 0.5, true},
        {"opus.webm", 8, "", "", &aac, "aac", 0, false},
        {"aac.mp4", 8, "", "", &pcm, "pcm_s16le", 0.5, false},
        {"palette.gif", 8, "", "", nullptr, "", 0, false},
    };
    constexpr int kWidth = 34, kHeight = 20, kFrames = 12;
    constexpr double kFps = 10;
    const std::vector<Image> frames = EncoderTestFrames(kWidth, kHeight, kFrames);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sums[2];
        for (const bool here : {true, false}) {
            mz::VideoWriteOptions options;
            options.pipe_bits = c.pipe_bits;
            options.prores_profile = c.prores_profile;
            options.pix_fmt = c.pix_fmt;
            options.encode_in_process = here;
            const std::optional<mz::SoundSource> sound =
                c.sound ? std::optional(mz::SoundSource{*c.sound, c.sound_codec, c.start, kFrames}) : std::nullopt;
            const std::string path = mz::test::PathUtf8(folder_.Path() / ((here ? "here-" : "ffmpeg-") + std::string(c.name)));
            mz::VideoWriter writer(path, kWidth, kHeight, kFps, sound ? &*sound : nullptr, options);
            EXPECT_EQ(writer.EncodesInProcess(), here && c.in_process);
            for (const Image& frame : frames) writer.Write(frame);
            writer.Finish();
            sums[here] = PacketSums(path, "0");
        }
        // Every frame's packet, and the sound's.
        EXPECT_GE(std::count(sums[1].begin(), sums[1].end(), '\n'), kFrames + (c.sound ? 1 : 0));
        if (c.sound) {
            EXPECT_NE(sums[1].find("\n1,"), std::string::npos) << sums[1];
        }
        EXPECT_EQ(sums[1], sums[0]);
    }
}

// A writer dropped before Finish (a failed render, Ctrl-C) leaves neither the video nor its
// temporary file, while the encoder holds frames and sound half-written, in the program or not;
// an existing file of that name stays as it was.
TEST_F(FrameSources, AVideoLeftUnfinishedLeavesNothing)
{
    const std::string aac = MakeClip(folder_, "aac.mp4", 20, {"-c:v", "libx264", "-c:a", "aac"}, "10", true);
    const std::vector<Image> frames = EncoderTestFrames(64, 36, 6);
    for (const bool here : {true, false}) {
        SCOPED_TRACE(here ? "in the program" : "by ffmpeg");
        const std::filesystem::path folder = folder_.Path() / (here ? "here" : "ffmpeg");
        std::filesystem::create_directory(folder);
        const std::filesystem::path kept = folder / "kept.mp4";
        std::ofstream(kept) << "as it was";
        for (const std::string& name : {std::string("new.mp4"), std::string("kept.mp4")}) {
            mz::VideoWriteOptions options;
            options.pipe_bits = 8;
            options.encode_in_process = here;
            const mz::SoundSource sound{aac, "aac", 0, 20};
            mz::VideoWriter writer(mz::test::PathUtf8(folder / name), 64, 36, 10, &sound, options);
            EXPECT_EQ(writer.EncodesInProcess(), here);
            for (const Image& frame : frames) writer.Write(frame);
        }
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"kept.mp4"});
        std::ifstream in(kept);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "as it was");
    }
}

// Sound asked for from a file that has none fails the video, in the program or not, and leaves
// no file (nor, under the leak checker, anything the libraries opened).
TEST_F(FrameSources, SoundFromAFileWithoutSoundFailsAndLeavesNothing)
{
    const std::string silent = MakeClip(folder_, "silent.mp4", 20, {"-c:v", "libx264"});
    const std::vector<Image> frames = EncoderTestFrames(64, 36, 3);
    for (const bool here : {true, false}) {
        SCOPED_TRACE(here ? "in the program" : "by ffmpeg");
        const std::filesystem::path path = folder_.Path() / (here ? "here.mp4" : "ffmpeg.mp4");
        mz::VideoWriteOptions options;
        options.pipe_bits = 8;
        options.encode_in_process = here;
        const mz::SoundSource sound{silent, "aac", 0, 3};
        EXPECT_THROW(
            {
                mz::VideoWriter writer(mz::test::PathUtf8(path), 64, 36, 10, &sound, options);
                for (const Image& frame : frames) writer.Write(frame);
                writer.Finish();
            },
            mz::VideoError);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// A finished writer says so for a later frame or Finish, in the program or not, and the video it
// finished stays whole.
TEST_F(FrameSources, AFinishedVideoTakesNothingMore)
{
    const std::vector<Image> frames = EncoderTestFrames(64, 36, 3);
    for (const bool here : {true, false}) {
        SCOPED_TRACE(here ? "in the program" : "by ffmpeg");
        const std::filesystem::path path = folder_.Path() / (here ? "here.mp4" : "ffmpeg.mp4");
        mz::VideoWriteOptions options;
        options.pipe_bits = 8;
        options.encode_in_process = here;
        mz::VideoWriter writer(mz::test::PathUtf8(path), 64, 36, 10, nullptr, options);
        for (const Image& frame : frames) writer.Write(frame);
        writer.Finish();
        const auto size = std::filesystem::file_size(path);
        EXPECT_THROW(writer.Write(frames[0]), mz::VideoError);
        EXPECT_THROW(writer.Finish(), mz::VideoError);
        EXPECT_EQ(std::filesystem::file_size(path), size);
    }
}

// The sound goes under the frames written, cut to their length, whether the encoder put it there
// for the count it was told of, with nothing told, or with a count other than was written.
TEST_F(FrameSources, TheSoundIsCutToTheFramesWritten)
{
    const std::string sound = mz::test::PathUtf8(folder_.Path() / "sound.m4a");
    {
        mz::ChildProcess ffmpeg({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-c:a",
                                 "aac", sound},
                                mz::ChildProcess::Pipe::FromChild);
        ASSERT_EQ(ffmpeg.Finish(), 0);
    }
    struct Case {
        const char* name;
        long told;  // the frame count the writer is told of; -1: none
        long written;
    };
    const Case cases[] = {
        {"told.mov", 10, 10},
        {"not-told.mov", -1, 10},
        {"told-more.mov", 20, 10},
        {"told-fewer.mp4", 5, 15},
    };
    constexpr double kFps = 10;
    Image frame;
    frame.width = 16;
    frame.height = 8;
    frame.rgba.assign(size_t(frame.width) * frame.height * 4, 0.5f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = mz::test::PathUtf8(folder_.Path() / c.name);
        mz::SoundSource source{sound, "aac", 0.5, c.told};
        mz::VideoWriter writer(path, frame.width, frame.height, kFps, &source, {});
        for (long f = 0; f < c.written; ++f) writer.Write(frame);
        writer.Finish();
        mz::ChildProcess probe({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_type,nb_read_frames,duration",
                                "-of", "csv=p=0", path},
                               mz::ChildProcess::Pipe::FromChild);
        std::string text;
        char buffer[512];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, probe.Stream())) > 0;) text.append(buffer, n);
        ASSERT_EQ(probe.Finish(), 0);
        // codec_type, duration, nb_read_frames
        long frames = -1;
        double seconds = -1;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const size_t a = line.find(','), b = line.find(',', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            if (line.substr(0, a) == "video") frames = std::atol(line.c_str() + b + 1);
            if (line.substr(0, a) == "audio") seconds = std::atof(line.substr(a + 1, b - a - 1).c_str());
        }
        EXPECT_EQ(frames, c.written) << text;
        EXPECT_NEAR(seconds, double(c.written) / kFps, 0.05) << text;
    }
}

// ---------------------------------------------------------------------------------------------
// The driver, with stages that record what they were given.

// A source of `length` frames (-1: a still), each picture a 1 x 1 image holding its frame
// number; it counts the pictures alive at once. Throws at frame `fail_at`.
class CountingSource final : public mz::FrameSource {
public:
    explicit CountingSource(long length, long fail_at = -1) : length_(length), fail_at_(fail_at)
    {
        facts_.name = "counting";
        facts_.clip = length >= 0;
        facts_.frames = length;
        if (!facts_.clip) still_ = Make(0);
    }
    const mz::FrameSourceFacts& Facts() const override { return facts_; }
    double DecodeSeconds() const override { return 0; }
    long FramesFound() const override { return length_; }
    SourcePicture Read(long frame) override
    {
        reads.push_back(frame);
        if (frame == fail_at_) throw std::runtime_error("source failed");
        if (!facts_.clip) return still_;
        if (frame >= length_) return nullptr;
        return Make(frame);
    }
    void Close() override { closed = true; }

    std::vector<long> reads;
    bool closed = false;
    std::atomic<int> alive{0};
    std::atomic<int> most_alive{0};

private:
    SourcePicture Make(long frame)
    {
        Image* image = new Image(mz::MakeImage(1, 1));
        image->rgba[0] = float(frame);
        const int now = ++alive;
        for (int most = most_alive; now > most && !most_alive.compare_exchange_weak(most, now);) {
        }
        return SourcePicture(image, [this](const Image* p) {
            --alive;
            delete p;
        });
    }

    long length_;
    long fail_at_;
    mz::FrameSourceFacts facts_;
    SourcePicture still_;
};

// Renders a picture holding the layer's number plus 1000 times the frame's, and counts the
// times the layer changed. Throws at frame `fail_at`.
class RecordingRender final : public mz::FrameRender {
public:
    explicit RecordingRender(long fail_at = -1) : fail_at_(fail_at) {}
    Image Render(long frame, const SourcePicture& layer, Image storage) override
    {
        if (frame == fail_at_) throw std::invalid_argument("render failed");
        if (layer != last_) ++layer_changes;
        last_ = layer;
        storage.width = storage.height = 1;
        storage.rgba.assign(4, 0.0f);
        storage.rgba[0] = layer->rgba[0] + 1000.0f * float(frame);
        return storage;
    }
    int layer_changes = 0;

private:
    long fail_at_;
    SourcePicture last_;
};

// Keeps what it was given; throws at frame `fail_at`, or sets `interrupt` there.
class RecordingSink final : public mz::FrameSink {
public:
    explicit RecordingSink(long fail_at = -1, std::atomic<bool>* interrupt = nullptr)
        : fail_at_(fail_at), interrupt_(interrupt)
    {
    }
    void Write(long frame, const Image& picture) override
    {
        if (frame == fail_at_) {
            if (!interrupt_) throw std::out_of_range("sink failed");
            *interrupt_ = true;
        }
        frames.push_back(frame);
        values.push_back(picture.rgba[0]);
    }
    void Finish() override {}
    long Written() const override { return long(frames.size()); }

    std::vector<long> frames;
    std::vector<float> values;

private:
    long fail_at_;
    std::atomic<bool>* interrupt_;
};

TEST(FramePipeline, EveryFrameOnceInOrderThroughTheThreeStages)
{
    struct Case {
        const char* what;
        long length;  // of the source; -1 a still
        long first, last;
        bool to_the_end;
        long written;  // frames the sink gets
    };
    const Case cases[] = {
        {"a range of a clip", 50, 5, 24, false, 20},
        {"one frame", 50, 7, 7, false, 1},
        {"a whole clip past its estimated length", 30, 0, 9, true, 30},
        {"a whole clip shorter than its estimate", 6, 0, 19, true, 6},
        {"a still over many frames", -1, 0, 39, false, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingSource source(c.length);
        RecordingRender render;
        RecordingSink sink;
        mz::PipelineOptions options;
        options.first = c.first;
        options.last = c.last;
        options.to_the_end = c.to_the_end;
        std::vector<long> progress;
        options.progress = [&](long done) { progress.push_back(done); };
        const mz::PipelineTimes times = mz::RunPipeline(source, render, sink, options);
        EXPECT_EQ(times.frames, c.written);
        ASSERT_EQ(sink.frames.size(), size_t(c.written));
        for (long k = 0; k < c.written; ++k) {
            const long frame = c.first + k;
            EXPECT_EQ(sink.frames[size_t(k)], frame);
            EXPECT_EQ(sink.values[size_t(k)], (c.length < 0 ? 0.0f : float(frame)) + 1000.0f * float(frame));
            EXPECT_EQ(progress[size_t(k)], k + 1);
        }
        // The host takes a still's layer once; a clip's every frame.
        EXPECT_EQ(render.layer_changes, c.length < 0 ? 1 : c.written);
        EXPECT_TRUE(source.closed);
    }
}

// However long the job, only the queues' frames are held at once.
TEST(FramePipeline, PicturesInFlightAreBoundedByTheQueues)
{
    for (int queue : {1, 2, 4}) {
        CountingSource source(300);
        RecordingSink sink;
        {
            RecordingRender render;
            mz::PipelineOptions options;
            options.last = 299;
            options.queue = queue;
            mz::RunPipeline(source, render, sink, options);
        }
        EXPECT_EQ(sink.frames.size(), 300u);
        // The queue's pictures, the one being read, the one being rendered and the layer the
        // render still holds from the frame before.
        EXPECT_LE(source.most_alive.load(), queue + 3) << "queue " << queue;
        EXPECT_EQ(source.alive.load(), 0);
    }
}

// A failing stage stops the others and is reported with its frame and its own exception; a
// frame past the source's end is a failure unless the job runs to the end.
TEST(FramePipeline, TheFirstFailureStopsEveryStage)
{
    struct Case {
        const char* what;
        long length, source_fails, render_fails, sink_fails, last;
        long frame;            // reported
        const char* message;   // part of it
        long written;          // frames the sink took; -1: any before the failing one
    };
    const Case cases[] = {
        {"the source", 100, 40, -1, -1, 99, 40, "source failed", 40},
        {"the render", 100, -1, 33, -1, 99, 33, "render failed", -1},
        {"the sink", 100, -1, -1, 21, 99, 21, "sink failed", 21},
        {"past the end", 12, -1, -1, -1, 20, 12, "counting: the video has only 12 frames; frame 12 was asked for", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingSource source(c.length, c.source_fails);
        RecordingSink sink(c.sink_fails);
        mz::PipelineOptions options;
        options.last = c.last;
        try {
            RecordingRender render(c.render_fails);
            mz::RunPipeline(source, render, sink, options);
            ADD_FAILURE() << "no failure";
        } catch (const mz::PipelineError& e) {
            EXPECT_EQ(e.Frame(), c.frame);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            // The stage's own exception, of its own type.
            if (c.render_fails >= 0) {
                EXPECT_THROW(std::rethrow_exception(e.Cause()), std::invalid_argument);
            }
            if (c.sink_fails >= 0) {
                EXPECT_THROW(std::rethrow_exception(e.Cause()), std::out_of_range);
            }
        }
        // Nothing at or after the failing frame reached the sink, and the source stopped soon.
        EXPECT_TRUE(std::all_of(sink.frames.begin(), sink.frames.end(), [&](long f) { return f < c.frame; }));
        if (c.written >= 0) {
            EXPECT_EQ(long(sink.frames.size()), c.written);
        }
        EXPECT_LE(source.reads.back(), c.frame + 2 * options.queue + 2);
        EXPECT_EQ(source.alive.load(), 0);
    }
}

// A sink that takes packed frames gets them from the render's packing, here the default one:
// the render's picture packed at the sink's sample size.
TEST(FramePipeline, ASinkThatTakesPackedFramesGetsThemPacked)
{
    class Levels final : public mz::FrameRender {
    public:
        Image Render(long frame, const SourcePicture&, Image storage) override
        {
            storage = mz::MakeImage(2, 1);
            storage.rgba = {float(frame) / 255.0f, 1.0f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 1.0f};
            return storage;
        }
    };
    class PackedSink final : public mz::FrameSink {
    public:
        void Write(long, const Image&) override { throw std::logic_error("a picture, not a packed frame"); }
        int PackedBits() const override { return 16; }
        void WritePacked(long frame, const mz::PackedPicture& picture) override
        {
            EXPECT_EQ(picture.bits, 16);
            EXPECT_EQ(picture.width, 2);
            EXPECT_EQ(picture.height, 1);
            frames.push_back(frame);
            bytes.push_back(picture.bytes);
        }
        void Finish() override {}
        long Written() const override { return long(frames.size()); }
        std::vector<long> frames;
        std::vector<std::vector<unsigned char>> bytes;
    };
    CountingSource source(40);
    Levels render;
    PackedSink sink;
    mz::PipelineOptions options;
    options.first = 3;
    options.last = 39;
    mz::RunPipeline(source, render, sink, options);
    ASSERT_EQ(sink.frames.size(), 37u);
    for (size_t k = 0; k < sink.frames.size(); ++k) {
        const long frame = 3 + long(k);
        EXPECT_EQ(sink.frames[k], frame);
        // Little-endian 16-bit samples: frame / 255 is 257 x frame.
        const unsigned red = 257u * unsigned(frame);
        EXPECT_EQ(sink.bytes[k], (std::vector<unsigned char>{(unsigned char)(red & 0xFF), (unsigned char)(red >> 8), 0xFF, 0xFF,
                                                              0, 0, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}))
            << frame;
    }
}

// A sink that takes worlds gets the render's output worlds of the depth it asked for, or its
// picture where the render had no world to give, in order, even where it would take packed
// frames too; only the queue's worlds are held at once, and every one is let go.
TEST(FramePipeline, ASinkThatTakesWorldsGetsTheRendersWorlds)
{
    // Every third frame comes as a picture, as a frame rendered on the GPU does.
    class WorldRender final : public mz::FrameRender {
    public:
        Image Render(long, const SourcePicture&, Image) override { throw std::logic_error("a world, not a picture"); }
        mz::PackedPicture RenderPacked(long, const SourcePicture&, int, mz::PackedPicture) override
        {
            throw std::logic_error("a world, not a packed frame");
        }
        Output RenderWorld(long frame, const SourcePicture& layer, int depth, Image storage) override
        {
            if (depth != 32) throw std::logic_error("a world of 32 bits was asked for, not " + std::to_string(depth));
            const float rgba[4] = {layer->rgba[0] + 1000.0f * float(frame), 0.0f, 0.0f, 1.0f};
            if (frame % 3 == 0) {
                storage = mz::MakeImage(1, 1);
                std::copy(rgba, rgba + 4, storage.rgba.begin());
                return {nullptr, std::move(storage)};
            }
            auto* world = new mz::HostWorld(1, 1, 32, 0, 0);
            world->Store(0, 0, rgba);
            const int now = ++alive;
            most_alive = std::max(most_alive.load(), now);
            return {std::shared_ptr<const mz::HostWorld>(world, [this](const mz::HostWorld* w) {
                        --alive;
                        delete w;
                    }),
                    Image()};
        }
        std::atomic<int> alive{0};
        std::atomic<int> most_alive{0};
    };
    class WorldSink final : public mz::FrameSink {
    public:
        void Write(long frame, const Image& picture) override
        {
            frames.push_back(frame);
            values.push_back(picture.rgba[0]);
            from_worlds.push_back(false);
        }
        int WorldDepth() const override { return 32; }
        int PackedBits() const override { return 16; }
        void WriteWorld(long frame, const mz::HostWorld& world) override
        {
            float rgba[4];
            world.Load(0, 0, rgba);
            frames.push_back(frame);
            values.push_back(rgba[0]);
            from_worlds.push_back(true);
        }
        void Finish() override {}
        long Written() const override { return long(frames.size()); }
        std::vector<long> frames;
        std::vector<float> values;
        std::vector<bool> from_worlds;
    };
    for (int queue : {1, 2, 4}) {
        SCOPED_TRACE(queue);
        CountingSource source(200);
        WorldRender render;
        WorldSink sink;
        mz::PipelineOptions options;
        options.last = 199;
        options.queue = queue;
        mz::RunPipeline(source, render, sink, options);
        ASSERT_EQ(sink.frames.size(), 200u);
        for (long frame = 0; frame < 200; ++frame) {
            EXPECT_EQ(sink.frames[size_t(frame)], frame);
            EXPECT_EQ(sink.values[size_t(frame)], float(frame) + 1000.0f * float(frame));
            EXPECT_EQ(sink.from_worlds[size_t(frame)], frame % 3 != 0);
        }
        // The queue's worlds, the one being written and the one being rendered.
        EXPECT_LE(render.most_alive.load(), queue + 2);
        EXPECT_EQ(render.alive.load(), 0);
    }
}

TEST(FramePipeline, AnInterruptEndsTheJobWithoutAFailure)
{
    std::atomic<bool> interrupted{false};
    CountingSource source(1000);
    RecordingRender render;
    RecordingSink sink(10, &interrupted);
    mz::PipelineOptions options;
    options.last = 999;
    options.interrupted = &interrupted;
    EXPECT_NO_THROW(mz::RunPipeline(source, render, sink, options));
    EXPECT_TRUE(interrupted);
    EXPECT_LE(sink.frames.size(), 11u);
    EXPECT_LE(source.reads.back(), 10 + 2 * options.queue + 2);
}

}  // namespace
