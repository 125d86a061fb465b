// The media a user brings through the mozaro command: turned phone clips, tagged colour, deep
// video, alpha in every container that carries it, and the video options; fixtures made with
// ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "standalone/media/ImageFile.h"
#include "standalone/media/Video.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;

namespace {

using Outcome = mz::test::ProgramOutcome;
using mz::test::RunProgram;

// A lavfi source of `size` with a colour ramp across and down, and alpha rising from left to right.
std::string RampSource(const std::string& size, int frames)
{
    // The format filter comes first so that geq has an alpha plane to fill. Alpha is 255*X/(W-1),
    // so for a width of 64 it is 0 in column 0, about 129.5 in column 32 and 255 in column 63.
    // trim ends the source after `frames` frames; testsrc2 without a duration would never end.
    return "testsrc2=size=" + size + ":rate=10,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='255*X/(W-1)'," +
           "trim=end_frame=" + std::to_string(frames);
}

// Holds what a test of the command needs when its inputs are still images: a scratch folder and a
// way to run the program. It asks for no ffmpeg, so tests built directly on it also run where the
// video tools are missing.
class ImageCommand : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test writes its files
    // relative to an empty folder path.
    void SetUp() override { ASSERT_FALSE(folder_.Path().empty()); }

    std::string Path(const std::string& name) const { return (folder_.Path() / name).string(); }

    // The arguments are taken by value: the program's path is inserted at the front of the copy,
    // and a caller can go on using its own list, as the table tests do for their messages.
    Outcome Mozaro(std::vector<std::string> args)
    {
        args.insert(args.begin(), MZ_MOZARO_PATH);
        return RunProgram(args);
    }

    mz::test::ScratchFolder folder_{"mozaro-media-"};
};

class MediaCommand : public ImageCommand {
protected:
    // The check for ffmpeg comes first because GTEST_SKIP returns from SetUp at once and the body
    // is then not run. Without the tools the tests are reported as skipped, not as failed.
    void SetUp() override
    {
        if (!mz::VideoToolsAvailable()) GTEST_SKIP() << "ffmpeg is not installed";
        ImageCommand::SetUp();
    }

    // Runs ffmpeg quietly; the test fails when it does.
    void Ffmpeg(std::vector<std::string> args)
    {
        // -nostdin keeps ffmpeg from waiting on the terminal, and -y replaces an existing file
        // without asking, which matters when one test makes the same name twice. With -v error,
        // whatever is on the error stream belongs in the failure message.
        args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
        const Outcome o = RunProgram(args);
        // A fatal assertion leaves only this helper. The calling test is marked as failed but
        // continues, so its next steps may also report the missing file.
        ASSERT_EQ(o.status, 0) << o.errors;
    }

    // Frame 0 of a video as ffmpeg's own decoder shows it, with the options given
    // before the output (a filter that names the matrix, say).
    mz::Image FfmpegFrame(const std::string& video, std::vector<std::string> options = {},
                          std::vector<std::string> input_options = {})
    {
        // ffmpeg applies options to the next file named after them, so those for the input must
        // stand before -i and those for the output after it.
        std::vector<std::string> args = input_options;
        args.insert(args.end(), {"-i", Path(video), "-frames:v", "1"});
        args.insert(args.end(), options.begin(), options.end());
        // As deep as the clip: for 8-bit video ffmpeg's 8-bit conversion is the exact one (its
        // 16-bit one lies about half a level below the matrix's values).
        const char* pix_fmt = mz::ProbeVideo(Path(video)).bits > 8 ? "rgba64be" : "rgba";
        // The reference is named after the clip, so "hd.mp4" gives "hd.mp4.ref.png", and a second
        // call for the same clip replaces it. PNG stores 16-bit samples big-endian, which is what
        // rgba64be delivers.
        args.insert(args.end(), {"-pix_fmt", pix_fmt, Path(video + ".ref.png")});
        Ffmpeg(args);
        return mz::ReadImage(Path(video + ".ref.png"));
    }

    // Renders frame 0 of the input, as it is (no tiling), to a PNG and reads it.
    mz::Image Frame0(const std::string& input, std::vector<std::string> extra = {})
    {
        // The output name is built from the input's, so different inputs do not collide in the
        // folder, and rendering one input again overwrites its earlier frame.
        const std::string out = input + ".frame0.png";
        std::vector<std::string> args = {"render", Path(input), "-o", Path(out), "--frames", "0", "--tiling", "none"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome o = Mozaro(args);
        EXPECT_EQ(o.status, 0) << o.errors;
        // An empty error stream is part of the check: a warning or a note from the command fails
        // the test even when the exit status is 0.
        EXPECT_EQ(o.errors, "");
        // After a failed render there may be no file, and ReadImage throws for a missing one. A
        // default image lets the caller reach its own size checks instead.
        return o.status == 0 ? mz::ReadImage(Path(out)) : mz::Image{};
    }

    // ffprobe's value of one entry of the first video stream.
    std::string Probe(const std::string& video, const std::string& entry)
    {
        // The two switches of the default writer drop the section lines and the "key=" part, so
        // the output is the bare value, such as "bt709".
        const Outcome o = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=" + entry, "-of", "default=noprint_wrappers=1:nokey=1", Path(video)});
        EXPECT_EQ(o.status, 0) << o.errors;
        // The line ending is stripped, including a carriage return, so that callers can compare
        // the value directly with a literal.
        std::string v = o.output;
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
        return v;
    }
};

// Mean and largest difference of the colour channels, in 8-bit levels.
struct Difference {
    // Both figures are needed. The mean shows a shift over the whole picture, while the largest
    // shows a few pixels that are far off and would vanish in the mean.
    double mean = 0, largest = 0;
};

// Compares channel by channel at the same index, so both pictures must have the same layout and
// size. Alpha is left out; tests that care about it read it from the pixels themselves.
Difference ColourDifference(const mz::Image& a, const mz::Image& b)
{
    Difference d;
    // Pictures of different sizes have no pixels to pair up. A billion levels for both figures
    // makes each upper bound in the tests fail instead of reading past the smaller one.
    if (a.width != b.width || a.height != b.height) return {1e9, 1e9};
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.rgba.size(); ++i) {
        // Pixels are four floats in the order red, green, blue, alpha, so index 3, 7, 11 and so on
        // is alpha.
        if (i % 4 == 3) continue;
        // Values run from 0 to 1, so 255 turns a difference into 8-bit levels: 0.500 against 0.504
        // is about 1.02 levels. The conversion to double keeps the sum over a large picture
        // accurate.
        const double e = std::fabs(double(a.rgba[i]) - double(b.rgba[i])) * 255.0;
        sum += e;
        d.largest = std::max(d.largest, e);
        ++n;
    }
    // With two empty pictures this is 0 / 0, which gives NaN. NaN is not less than anything, so an
    // EXPECT_LT on the mean fails rather than passing on nothing.
    d.mean = sum / double(n);
    return d;
}

// The clip is coded without loss and without chroma subsampling, so what remains between the two
// decodes comes from the turn and the colour conversion, not from compression.
TEST_F(MediaCommand, APhoneClipTurnedByItsDisplayMatrixRendersAsPlayersShowIt)
{
    // A 32 x 24 clip whose matrix turns it: ffmpeg's own decode turns it the same way.
    Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x24:rate=10,trim=end_frame=3", "-c:v", "libx264", "-qp", "0",
            "-pix_fmt", "yuv444p", Path("coded.mp4")});
    for (const char* turn : {"90", "180", "270"}) {
        SCOPED_TRACE(turn);
        const std::string name = std::string("turned") + turn + ".mp4";
        // The stream is copied, not encoded again. The three clips therefore share the same coded
        // pictures and differ in what the container says about showing them.
        Ffmpeg({"-i", Path("coded.mp4"), "-c", "copy", "-metadata:s:v:0", std::string("rotate=") + turn, Path(name)});
        const mz::Image upright = FfmpegFrame(name);
        const mz::Image rendered = Frame0(name);
        // A quarter turn swaps the sides, so 32 x 24 is shown as 24 x 32, while a half turn keeps
        // them. Checking this first separates a turn that was ignored from one made in the wrong
        // direction, which the colour comparison below finds.
        ASSERT_EQ(rendered.width, std::string(turn) == "180" ? 32 : 24);
        ASSERT_EQ(rendered.height, std::string(turn) == "180" ? 24 : 32);
        EXPECT_LT(ColourDifference(rendered, upright).mean, 0.5);
    }
}

// Takes the matrix-to-orientation step on its own, without a clip or ffmpeg. The four numbers of a
// case go to places 0, 1, 3 and 4 of the nine; the rest are those of a matrix without shift or
// perspective.
TEST(DisplayMatrix, EveryTurnAndMirrorIsTheOrientationThatShowsIt)
{
    // The value 1.0 in the 16.16 fixed-point form that display matrices use for these entries; the
    // last of the nine entries has 30 fraction bits, hence 1 << 30 for its 1.0.
    constexpr long long k = 65536;
    struct Case {
        long long a, b, c, d;
        int orientation;
    };
    // All eight ways to lay a rectangle on its axes. A point (x, y) goes to (a*x + c*y, b*x + d*y)
    // with y pointing down, so {0, k, -k, 0} takes (1, 0) to (0, 1): right becomes down, a quarter
    // turn clockwise, which is orientation 6.
    const Case cases[] = {
        {k, 0, 0, k, 1},  {-k, 0, 0, k, 2}, {-k, 0, 0, -k, 3}, {k, 0, 0, -k, 4},
        {0, k, k, 0, 5},  {0, k, -k, 0, 6}, {0, -k, -k, 0, 7}, {0, -k, k, 0, 8},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mz::DisplayOrientation({c.a, c.b, 0, c.c, c.d, 0, 0, 0, 1 << 30}), c.orientation)
            << c.a << " " << c.b << " " << c.c << " " << c.d;
    // 45 degrees, and a matrix that scales.
    EXPECT_THROW(mz::DisplayOrientation({46341, 46341, 0, -46341, 46341, 0, 0, 0, 1 << 30}), mz::VideoError);
    // This one is aligned with the axes, unlike the matrix before it. What rules it out is the
    // size of its entries, 2.0 where a plain turn or mirror has 1.0 or -1.0.
    EXPECT_THROW(mz::DisplayOrientation({2 * k, 0, 0, 0, 2 * k, 0, 0, 0, 1 << 30}), mz::VideoError);
    // Three numbers are no matrix. A wrong count must be reported, not read as if nine were there.
    EXPECT_THROW(mz::DisplayOrientation({k, 0, 0}), mz::VideoError);
}

// The in-process probe against ffprobe, which reads the same libraries' answers independently of
// it: size, codec, pixel format, colour tags, rates, counts, the turn and the sound's codec.
TEST_F(MediaCommand, TheProbeReadsWhatFfprobeReads)
{
    struct Case {
        const char* name;
        std::vector<std::string> make;  // ffmpeg's arguments after the test source
        int orientation;
    };
    // Five frames at 25 a second last 0.2 seconds, the same as the sine tone in the first case, so
    // picture and sound end together.
    const std::string source = "testsrc2=size=48x32:rate=25,trim=end_frame=5";
    // The rows differ in what the container can state: tags and sound in MP4, ten bits and full
    // range in Matroska, alpha in WebM, and a GIF made with ffmpeg's defaults. The first row
    // begins with a second input, which works because `make` is appended straight after the test
    // source.
    const Case cases[] = {
        {"tagged.mp4", {"-f", "lavfi", "-i", "sine=duration=0.2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-colorspace",
                        "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv", "-c:a", "aac",
                        "-shortest"}, 1},
        {"deep.mkv", {"-c:v", "ffv1", "-pix_fmt", "yuv422p10le", "-color_range", "pc"}, 1},
        {"alpha.webm", {"-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-deadline", "realtime"}, 1},
        {"loop.gif", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-f", "lavfi", "-i", source};
        args.insert(args.end(), c.make.begin(), c.make.end());
        args.push_back(Path(c.name));
        Ffmpeg(args);
        const mz::VideoInfo info = mz::ProbeVideo(Path(c.name));
        // One ffprobe run for all of the first video stream's entries, as key=value lines.
        const Outcome o = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=width,height,codec_name,pix_fmt,color_space,color_range,color_transfer,"
                                      "color_primaries,r_frame_rate,avg_frame_rate,nb_frames,duration",
                                      "-of", "default=noprint_wrappers=1", Path(c.name)});
        ASSERT_EQ(o.status, 0) << o.errors;
        // Looking up a key that ffprobe did not print gives an empty string, so an entry that is
        // absent is compared as empty text.
        std::map<std::string, std::string> said;
        std::istringstream lines(o.output);
        // Each line is split at its first '=': "width=48" is stored as "48" under "width". Lines
        // without one are dropped.
        for (std::string line; std::getline(lines, line);)
            if (const size_t eq = line.find('='); eq != std::string::npos) said[line.substr(0, eq)] = line.substr(eq + 1);
        // The coded size is compared, because ffprobe's width and height are those of the stream
        // before any turn. The size as shown is checked further down with the turned clips.
        EXPECT_EQ(std::to_string(info.coded_width), said["width"]);
        EXPECT_EQ(std::to_string(info.coded_height), said["height"]);
        EXPECT_EQ(info.codec, said["codec_name"]);
        EXPECT_EQ(info.pix_fmt, said["pix_fmt"]);
        EXPECT_EQ(info.colour.matrix, said["color_space"]);
        EXPECT_EQ(info.colour.range, said["color_range"]);
        EXPECT_EQ(info.colour.transfer, said["color_transfer"]);
        EXPECT_EQ(info.colour.primaries, said["color_primaries"]);
        // Rates are compared as text, in ffprobe's fraction form such as "25/1". A clip of
        // variable rate is expected to go by its average, the others by the stream's base rate.
        EXPECT_EQ(info.rate, info.variable_rate ? said["avg_frame_rate"] : said["r_frame_rate"]);
        // ffprobe prints "N/A" when the container holds no frame count, and the probe must then
        // say that it has none instead of passing off an estimate as stated.
        EXPECT_EQ(info.frames_stated, said["nb_frames"] != "N/A");
        if (info.frames_stated) {
            EXPECT_EQ(std::to_string(info.frames), said["nb_frames"]);
        }
        // Without this test atof would turn "N/A" into 0 and compare the duration with that.
        if (said["duration"] != "N/A") {
            EXPECT_NEAR(info.duration, std::atof(said["duration"].c_str()), 1e-6);
        }
        EXPECT_EQ(info.orientation, c.orientation);
        // The run above selected the first video stream, so the sound needs one of its own. For a
        // clip without sound ffprobe prints nothing, and the probe's codec name must be empty as
        // well.
        const Outcome sound = RunProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                          "stream=codec_name", "-of", "default=noprint_wrappers=1:nokey=1", Path(c.name)});
        std::string audio = sound.output;
        while (!audio.empty() && (audio.back() == '\n' || audio.back() == '\r')) audio.pop_back();
        EXPECT_EQ(info.audio_codec, audio);
    }
    EXPECT_TRUE(mz::ProbeVideo(Path("alpha.webm")).alpha);

    // Every turn a display matrix gives, from the same coded clip.
    Ffmpeg({"-f", "lavfi", "-i", source, "-c:v", "libx264", Path("coded.mp4")});
    // The orientation is the turn needed to show the picture: a `rotate` of 90 is expected as 8
    // and one of 270 as 6, the two opposite quarter turns, while 180 is 3.
    for (const auto& [turn, orientation] : {std::pair{"90", 8}, std::pair{"180", 3}, std::pair{"270", 6}}) {
        SCOPED_TRACE(turn);
        const std::string name = std::string("turned") + turn + ".mp4";
        Ffmpeg({"-i", Path("coded.mp4"), "-c", "copy", "-metadata:s:v:0", std::string("rotate=") + turn, Path(name)});
        const mz::VideoInfo info = mz::ProbeVideo(Path(name));
        EXPECT_EQ(info.orientation, orientation);
        // Here `width` is the width as shown: the 48 x 32 clip stays 48 wide after a half turn and
        // becomes 32 wide after a quarter turn.
        EXPECT_EQ(info.width, orientation == 3 ? 48 : 32);
    }
    // Not a video: the libraries' reason on the one line.
    std::ofstream(Path("text.mp4")) << "not a video";
    // EXPECT_THROW would check the type alone, and the wording matters here too. ADD_FAILURE
    // covers the path on which nothing is thrown.
    try {
        mz::ProbeVideo(Path("text.mp4"));
        ADD_FAILURE() << "a text file probed as a video";
    } catch (const mz::VideoError& e) {
        // The comparison stops at the opening bracket, since what follows is the libraries' own
        // reason and its wording belongs to them.
        EXPECT_NE(std::string(e.what()).find("text.mp4: not a video file ffmpeg can read ("), std::string::npos) << e.what();
    }
}

// For each clip the encoder's matrix is known, so the reference can be decoded with exactly that
// one and any other choice by the command shows as a colour shift.
TEST_F(MediaCommand, ClipsAreDecodedWithTheirOwnMatrixOrTheOnePlayersAssume)
{
    struct Case {
        const char* name;
        const char* size;
        const char* matrix;  // the clip's pictures are encoded with this matrix
        bool tagged;
    };
    // The second row has no tags and is expected to be read as BT.709 at its HD size. The last has
    // BT.709 tags on a small picture, so the tag has to win over whatever the size might suggest.
    const Case cases[] = {
        {"hd709.mp4", "1280x720", "bt709", true},
        {"hd-untagged.mp4", "1280x720", "bt709", false},
        {"sd601.mp4", "320x240", "smpte170m", true},
        {"sd709.mp4", "320x240", "bt709", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scale filter converts the picture, while the tags are set separately below. It knows
        // the smpte170m matrix under the name bt601, hence the translation.
        const std::string scale = std::string("scale=out_color_matrix=") +
                                  (std::string(c.matrix) == "bt709" ? "bt709" : "bt601") + ":out_range=tv";
        std::vector<std::string> args = {"-f", "lavfi", "-i", std::string("testsrc2=size=") + c.size + ":rate=10,trim=end_frame=1",
                                         "-vf", scale + ",format=yuv444p", "-c:v", "libx264", "-qp", "0"};
        // Leaving out the tags changes nothing in how the picture was converted; the clip merely
        // stops saying which matrix it used.
        if (c.tagged) args.insert(args.end(), {"-colorspace", c.matrix, "-color_range", "tv"});
        args.push_back(Path(c.name));
        Ffmpeg(args);
        const std::string in_matrix = std::string(c.matrix) == "bt709" ? "bt709" : "bt601";
        // The reference names its matrix and range outright, so it does not depend on what ffmpeg
        // would assume for a clip without tags.
        const mz::Image player = FfmpegFrame(c.name, {"-vf", "scale=in_color_matrix=" + in_matrix + ":in_range=tv"});
        const Difference d = ColourDifference(Frame0(c.name), player);
        EXPECT_LT(d.mean, 0.5);
        // Greys come out the same under either matrix and can keep the mean low. Strong colours
        // move the most, and this bound catches them.
        EXPECT_LT(d.largest, 2.0);
    }
}

TEST_F(MediaCommand, AnHdClipKeepsItsColourAndTagsThroughAVideoOutput)
{
    Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=10,trim=end_frame=2", "-vf",
            "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p", "-c:v", "libx264", "-crf", "10", "-colorspace",
            "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv", Path("hd.mp4")});
    const Outcome o = Mozaro({"render", Path("hd.mp4"), "-o", Path("out.mp4"), "--tiling", "none"});
    ASSERT_EQ(o.status, 0) << o.errors;
    for (const char* entry : {"color_space", "color_primaries", "color_transfer"}) EXPECT_EQ(Probe("out.mp4", entry), "bt709") << entry;
    EXPECT_EQ(Probe("out.mp4", "color_range"), "tv");
    // Both clips are decoded with the same stated matrix. The difference then measures what the
    // command did to the picture, and the tags are judged by the checks above alone.
    const std::vector<std::string> as709 = {"-vf", "scale=in_color_matrix=bt709:in_range=tv"};
    const Difference d = ColourDifference(FfmpegFrame("out.mp4", as709), FfmpegFrame("hd.mp4", as709));
    // The bound is wider than for a lossless clip because the picture went through two lossy
    // encodings, the fixture's and the output's.
    EXPECT_LT(d.mean, 1.0);

    // Pictures that are no clip (the test picture here) are sRGB: BT.709 primaries and transfer.
    const Outcome still = Mozaro({"render", "-o", Path("still.webm"), "--frames", "0-1", "--downsample", "4"});
    ASSERT_EQ(still.status, 0) << still.errors;
    for (const char* entry : {"color_space", "color_primaries", "color_transfer"}) EXPECT_EQ(Probe("still.webm", entry), "bt709") << entry;
}

TEST_F(MediaCommand, DeepVideoKeepsItsLevelsByDefault)
{
    // A grey ramp of 1024 ten-bit levels, full range: each level its own column.
    Ffmpeg({"-f", "lavfi", "-i", "nullsrc=size=1024x2:rate=10,trim=end_frame=1,format=gray10le,geq=lum='X'", "-vf",
            "format=yuv444p10le", "-c:v", "ffv1", "-color_range", "pc", Path("ramp.mkv")});
    // Sets count distinct values wherever they lie in the picture. Both sides include the alpha
    // channel, so its value adds to both alike.
    std::set<float> in, out;
    for (const float v : FfmpegFrame("ramp.mkv").rgba) in.insert(v);
    const mz::Image rendered = Frame0("ramp.mkv");
    for (const float v : rendered.rgba) out.insert(v);
    // Guards the comparison below: eight bits allow at most 256 levels, so a reference above 800
    // proves that it really is deep. Two pictures both cut to eight bits could otherwise agree.
    EXPECT_GT(in.size(), 800u);
    // If the renderer rounded to fewer bits, neighbouring levels would merge and the output would
    // have fewer distinct values than the reference.
    EXPECT_EQ(out.size(), in.size());
}

TEST_F(MediaCommand, AlphaReachesTheLayerFromEveryContainerThatCarriesIt)
{
    struct Case {
        const char* name;
        std::vector<std::string> codec;
    };
    const Case cases[] = {
        {"alpha.webm", {"-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p"}},
        {"alpha.mov", {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"}},
        {"png.mov", {"-c:v", "png", "-pix_fmt", "rgba"}},
        {"alpha.mkv", {"-c:v", "ffv1", "-pix_fmt", "yuva444p"}},
    };
    // The command's own WebM, read back.
    Ffmpeg({"-f", "lavfi", "-i", RampSource("64x16", 3), "-c:v", "png", Path("source.mov")});
    // The source is a lossless PNG stream with the same alpha ramp, so the file written here tests
    // the command's writing of alpha as well as its reading.
    const Outcome own = Mozaro({"render", Path("source.mov"), "-o", Path("own.webm"), "--tiling", "none"});
    ASSERT_EQ(own.status, 0) << own.errors;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-f", "lavfi", "-i", RampSource("64x16", 3)};
        args.insert(args.end(), c.codec.begin(), c.codec.end());
        args.push_back(Path(c.name));
        Ffmpeg(args);
        // The command's own file is checked beside each fixture; it is the same file each time,
        // rendered again to the same frame.
        for (const std::string& name : {std::string(c.name), std::string("own.webm")}) {
            const mz::Image frame = Frame0(name);
            // Fatal, because the pixel at column 63 exists only if the picture is 64 wide.
            ASSERT_EQ(frame.width, 64);
            EXPECT_LT(frame.Pixel(0, 8)[3], 0.05f) << name;
            // The ramp puts 32/63, about 0.508, in this column. The tolerance of 0.05 leaves room
            // for lossy codecs, while alpha that was dropped and became 1 is far outside it.
            EXPECT_NEAR(frame.Pixel(32, 8)[3], 32.0f / 63.0f, 0.05f) << name;
            EXPECT_GT(frame.Pixel(63, 8)[3], 0.95f) << name;
        }
    }
}

// In an MP4 file "moov" holds the index and "mdat" the pictures and sound. With the index first, a
// player can start before the whole file has arrived.
TEST_F(MediaCommand, Mp4OutputsHaveTheirIndexAtTheFront)
{
    Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x24:rate=10,trim=end_frame=3", "-f", "lavfi", "-i",
            "sine=duration=0.3", "-c:v", "libx264", "-c:a", "aac", "-shortest", Path("clip.mov")});
    // The same clip goes out once with its sound and once without, so the order of the boxes is
    // checked for both kinds of file.
    for (const char* out : {"silent.mp4", "sound.mp4"}) {
        SCOPED_TRACE(out);
        std::vector<std::string> args = {"render", Path("clip.mov"), "-o", Path(out)};
        if (std::string(out) == "silent.mp4") args.push_back("--no-audio");
        const Outcome o = Mozaro(args);
        ASSERT_EQ(o.status, 0) << o.errors;
        std::ifstream in(Path(out), std::ios::binary);
        // The extra brackets around the first iterator keep this from being read as the
        // declaration of a function.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Both names must be found before their places are compared. npos is the largest value
        // there is, so a missing "mdat" would make the comparison below pass.
        ASSERT_NE(bytes.find("moov"), std::string::npos);
        ASSERT_NE(bytes.find("mdat"), std::string::npos);
        EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
    }
}

TEST_F(MediaCommand, VideoOptionsChooseTheEncodingOrSayWhatTheyTake)
{
    Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x24:rate=10,trim=end_frame=2", "-c:v", "libx264", Path("clip.mp4")});
    struct Good {
        std::vector<std::string> args;
        const char* entry;
        const char* value;
    };
    // The output name is the second argument in each row, and the checks rely on that to find the
    // file. The first two rows make the same file and ask ffprobe for a different entry of it.
    const Good good[] = {
        {{"-o", "hq.mov", "--prores-profile", "hq"}, "pix_fmt", "yuv422p10le"},
        {{"-o", "hq.mov", "--prores-profile", "hq"}, "profile", "HQ"},
        {{"-o", "deep.mp4", "--pix-fmt", "yuv444p"}, "pix_fmt", "yuv444p"},
        {{"-o", "q.webm", "--crf", "40"}, "codec_name", "vp9"},
    };
    for (const Good& g : good) {
        std::vector<std::string> args = {"render", Path("clip.mp4")};
        // An argument with a dot in it is taken for a file name and placed in the scratch folder;
        // the others are passed on as they are. A new row must therefore not use an option value
        // that contains a dot.
        for (const std::string& a : g.args) args.push_back(a.find('.') != std::string::npos ? Path(a) : a);
        const Outcome o = Mozaro(args);
        ASSERT_EQ(o.status, 0) << o.errors;
        EXPECT_EQ(Probe(g.args[1], g.entry), g.value) << g.args[1];
    }
    // A lower --crf is a larger file.
    ASSERT_EQ(Mozaro({"render", Path("clip.mp4"), "-o", Path("fine.mp4"), "--crf", "0"}).status, 0);
    ASSERT_EQ(Mozaro({"render", Path("clip.mp4"), "-o", Path("coarse.mp4"), "--crf", "45"}).status, 0);
    // Only the order of the sizes is tested, as the exact numbers depend on the encoder.
    EXPECT_GT(fs::file_size(Path("fine.mp4")), fs::file_size(Path("coarse.mp4")));

    struct Bad {
        std::vector<std::string> args;
        const char* message;
    };
    // The range of --crf depends on the output: up to 51 for .mp4 and up to 63 for .webm, with the
    // first value beyond each end tried. The row with a comma makes sure that a pixel format
    // cannot bring filter text along with it.
    const Bad bad[] = {
        {{"-o", "bad.mp4", "--crf", "52"}, "--crf 52: expected 0 (best) to 51"},
        {{"-o", "bad.webm", "--crf", "-1"}, "--crf -1: expected 0 (best) to 63"},
        {{"-o", "bad.mov", "--crf", "20"}, "--crf applies to .mp4"},
        {{"-o", "bad.mp4", "--prores-profile", "hq"}, "the profile applies to .mov"},
        {{"-o", "bad.mov", "--prores-profile", "ultra"}, "expected proxy, lt, standard, hq, 4444 or 4444xq"},
        {{"-o", "bad.mp4", "--pix-fmt", "yuv420p,scale=2"}, "expected a pixel format name"},
        {{"-o", "bad.png", "--frames", "0", "--crf", "20"}, "applies to video outputs"},
    };
    for (const Bad& b : bad) {
        std::vector<std::string> args = {"render", Path("clip.mp4")};
        for (const std::string& a : b.args) args.push_back(a.find('.') != std::string::npos ? Path(a) : a);
        const Outcome o = Mozaro(args);
        // Status 1 stands for a value or a combination that cannot be used; a command line that
        // cannot be parsed gives 2, as the test of the two dashes shows.
        EXPECT_EQ(o.status, 1) << b.message;
        EXPECT_NE(o.errors.find(b.message), std::string::npos) << o.errors;
        // Exactly one line break means that the message is a single line, with no second message
        // from a later stage after it.
        EXPECT_EQ(std::count(o.errors.begin(), o.errors.end(), '\n'), 1) << o.errors;
        // The refusal must leave no output file behind, not even an empty one.
        EXPECT_FALSE(fs::exists(Path(b.args[1])));
    }
}

// The fixture puts the index at the front of the file. Cutting off the second half then removes
// pictures but leaves the statement that there are 50; with the index at the end, the cut file
// could not be opened at all.
TEST_F(MediaCommand, AClipCutShortKeepsTheFramesItHasAndSaysSo)
{
    // Every frame a key frame, so that half the file holds about half the frames whole.
    Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "50", "-c:v", "libx264", "-g", "1",
            "-movflags", "+faststart", Path("full.mp4")});
    {
        std::ifstream in(Path("full.mp4"), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before the command reads the file.
        std::ofstream(Path("cut.mp4"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    const Outcome o = Mozaro({"render", Path("cut.mp4"), "-o", Path("out.mkv")});
    ASSERT_EQ(o.status, 0) << o.errors;
    // -count_frames makes ffprobe decode the output and count, so the number does not rest on what
    // the container states.
    const Outcome count = RunProgram({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames",
                                      "-of", "default=noprint_wrappers=1:nokey=1", Path("out.mkv")});
    const long frames = std::atol(count.output.c_str());
    // The bounds are loose because frames differ in size and the index takes up part of the first
    // half. They rule out an output with nearly nothing and one with all 50.
    EXPECT_GT(frames, 10);
    EXPECT_LT(frames, 40);
    // The counted number is put into the expected text, so the warning has to agree with the
    // frames that are really in the output.
    EXPECT_EQ(o.errors, "mozaro: warning: " + Path("cut.mp4") + ": the file states 50 frames but only " +
                            std::to_string(frames) + " could be decoded; the output has those " + std::to_string(frames) + "\n");
    // The whole clip says nothing.
    const Outcome whole = Mozaro({"render", Path("full.mp4"), "-o", Path("whole.mkv")});
    ASSERT_EQ(whole.status, 0) << whole.errors;
    EXPECT_EQ(whole.errors, "");
}

// What follows "--" is taken as an input even when it looks like an option, and at most one input
// may be given in all.
TEST_F(MediaCommand, TwoDashesEndTheOptionsSoAnInputMayStartWithADash)
{
    mz::Image still = mz::MakeImage(8, 4);
    for (float& v : still.rgba) v = 0.5f;
    mz::WriteImage(folder_.Path() / "-x.png", still, 8);
    Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x24:rate=10,trim=end_frame=2", "-c:v", "libx264", Path("-clip.mp4")});
    const fs::path previous = fs::current_path();
    // Path() gives a full path, which does not begin with a dash. Relative names are needed, so
    // the working folder is changed for this process, and the command started from it inherits it.
    fs::current_path(folder_.Path());
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;  // for a usage error
    };
    // The third row shows why the dashes are needed: without them "-x.png" is an unknown option.
    // In the next two, two inputs are given, one before and one after the dashes or both after
    // them. The last shows that `params` takes no input.
    const Case cases[] = {
        {{"render", "-o", "a.png", "--", "-x.png"}, 0, ""},
        {{"render", "-o", "b.mp4", "--tiling", "none", "--", "-clip.mp4"}, 0, ""},
        {{"render", "-o", "c.png", "-x.png"}, 2, "unknown option -x.png"},
        {{"render", "c.png", "-o", "d.png", "--", "-x.png"}, 2, "unexpected argument \"-x.png\" after --"},
        {{"render", "-o", "e.png", "--", "-x.png", "more"}, 2, "unexpected argument \"more\" after --"},
        {{"params", "--", "-x.png"}, 2, "unexpected argument \"-x.png\" after --"},
    };
    for (const Case& c : cases) {
        const Outcome o = Mozaro(c.args);
        EXPECT_EQ(o.status, c.status) << c.args[2] << ": " << o.errors;
        // The third argument is the output name in the rows that succeed. In the failing rows it
        // serves as a label for the message and may be something else.
        if (c.status == 0) EXPECT_TRUE(fs::exists(c.args[2])) << c.args[2];
        else EXPECT_NE(o.errors.find(c.message), std::string::npos) << o.errors;
    }
    // Reached even when a row fails, because the loop uses checks that let the test go on. Other
    // tests in this process would otherwise start in a folder that is about to be removed.
    fs::current_path(previous);
}

// A flat picture of one value in every colour channel, opaque.
mz::Image Flat(float value)
{
    // Every pixel is the same, so a test can look at one pixel, and neither tiling nor resampling
    // changes the value.
    mz::Image image = mz::MakeImage(4, 4);
    for (size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = i % 4 == 3 ? 1.0f : value;
    return image;
}

// Each row gives an input, an output, the expected value and the note that explains a conversion.
// The notes are compared in full, since a user learns from them that the values were changed.
TEST_F(ImageCommand, SceneLinearAndDisplayFilesAreConvertedBetweenUnlessTheValuesAreKept)
{
    mz::WriteImage(Path("grey.exr"), Flat(0.5f), 32);
    mz::WriteImage(Path("grey.png"), Flat(128.0f / 255.0f), 8);
    const std::string to_display = ": the input's scene-linear values are written display-encoded (sRGB), as ";
    const std::string to_linear = ": the input's display-encoded (sRGB) values are written scene-linear, as ";
    struct Case {
        const char* input;
        const char* output;
        std::vector<std::string> extra;
        float value;       // in the output, 0 to 1
        float tolerance;
        std::string note;  // after "mozaro: note: OUTPUT"
    };
    // Linear 0.5 is 1.055 * 0.5^(1/2.4) - 0.055 = 0.7354 in sRGB, which is level 188 of 255. Back
    // from 128/255, ((0.502 + 0.055) / 1.055)^2.4 gives 0.21586. With the values kept, 0.5 * 255 =
    // 127.5 is rounded to level 128.
    const Case cases[] = {
        {"grey.exr", "a.png", {}, 188.0f / 255.0f, 0.5f / 255.0f, to_display + "PNG files hold them; --keep-values writes them as they are"},
        {"grey.exr", "b.png", {"--keep-values"}, 128.0f / 255.0f, 0.5f / 255.0f,
         ": the input's scene-linear values are written as they are, though PNG files are read as display-encoded (sRGB)"},
        {"grey.exr", "c.jpg", {}, 188.0f / 255.0f, 1.5f / 255.0f, to_display + "JPEG files hold them; --keep-values writes them as they are"},
        {"grey.exr", "d.tif", {}, 0.5f, 0.0f, ""},  // float TIFF is scene-linear too
        {"grey.exr", "e.exr", {"--exr-pixels", "half"}, 0.5f, 0.0f, ""},
        {"grey.png", "f.exr", {}, 0.2158605f, 1e-6f, to_linear + "OpenEXR files hold them; --keep-values writes them as they are"},
        {"grey.png", "g.exr", {"--keep-values"}, 128.0f / 255.0f, 1e-6f,
         ": the input's display-encoded (sRGB) values are written as they are, though OpenEXR files are read as scene-linear"},
        {"grey.png", "h.tif", {}, 128.0f / 255.0f, 0.0f, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args = {"render", Path(c.input), "-o", Path(c.output)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Outcome o = Mozaro(args);
        ASSERT_EQ(o.status, 0) << o.errors;
        // A row without a note demands an empty error stream, so a note where nothing was
        // converted is a failure too.
        EXPECT_EQ(o.errors, c.note.empty() ? "" : "mozaro: note: " + Path(c.output) + c.note + "\n");
        // ReadImage refuses TIFF, so for these rows the exit status and the note are what is
        // checked.
        if (std::string(c.output).find(".tif") != std::string::npos) continue;  // TIFF is read by the format tests
        const mz::Image out = mz::ReadImage(Path(c.output));
        // The tolerance follows the format: half a level for 8-bit PNG, more for JPEG because it
        // is lossy, and nothing where the value has to survive exactly.
        EXPECT_NEAR(out.Pixel(1, 1)[0], c.value, c.tolerance);
        EXPECT_EQ(out.Pixel(1, 1)[3], 1.0f);
    }
}

TEST_F(ImageCommand, ImageOptionsThatDoNotFitTheOutputSayWhatTheyTake)
{
    mz::WriteImage(Path("in.png"), Flat(0.5f), 8);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Options are refused both for a value out of range and for an output of the wrong kind. The
    // .mp4 row gets a different text from the .png row, because there the output is no image at
    // all.
    const Case cases[] = {
        {{"-o", "a.jpg", "--jpeg-quality", "0"}, "--jpeg-quality 0: expected 1 (smallest) to 100 (best)"},
        {{"-o", "a.png", "--jpeg-quality", "90"}, "--jpeg-quality: applies to JPEG outputs"},
        {{"-o", "a.png", "--exr-pixels", "half"}, "--exr-pixels: applies to OpenEXR outputs"},
        {{"-o", "a.exr", "--exr-pixels", "double"}, "--exr-pixels double: expected half or float"},
        {{"-o", "a.exr", "--exr-compression", "zip9"}, "expected none, rle, zips, zip, piz, pxr24, b44, b44a, dwaa or dwab"},
        {{"-o", "a.mp4", "--frames", "0-1", "--jpeg-quality", "80"}, "--jpeg-quality: applies to image outputs"},
        {{"-o", "a.bmp"}, "expected an output name ending in .png, .jpg, .tif, .exr"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render", Path("in.png")};
        for (const std::string& a : c.args) args.push_back(a.find('.') != std::string::npos ? Path(a) : a);
        const Outcome o = Mozaro(args);
        EXPECT_EQ(o.status, 1) << c.message;
        EXPECT_NE(o.errors.find(c.message), std::string::npos) << o.errors;
        EXPECT_EQ(std::count(o.errors.begin(), o.errors.end(), '\n'), 1) << o.errors;
        // The output name is the second argument of each row, as in the test of the video options.
        EXPECT_FALSE(fs::exists(Path(c.args[1])));
    }
    // A TIFF is no input.
    mz::WriteImage(Path("in.tif"), Flat(0.5f), 8);
    // The file is a valid TIFF written just before, so the refusal is about the format and not
    // about a damaged file.
    const Outcome o = Mozaro({"render", Path("in.tif"), "-o", Path("b.png")});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.errors.find("TIFF files are written, not read"), std::string::npos) << o.errors;
}

TEST_F(ImageCommand, ANumberedImageSequenceIsAnInputWithItsFramesAndRate)
{
    // Frames 1 to 5 on disk, each flat at its own grey.
    fs::create_directories(folder_.Path() / "in");
    // File 1 is level 40 and file 5 is level 200. Neighbours lie 40 levels apart, so showing the
    // wrong file cannot pass the tolerance of half a level.
    const auto grey = [](long file) { return float(file * 40) / 255.0f; };
    for (long n = 1; n <= 5; ++n) mz::WriteImage(folder_.Path() / "in" / ("f_000" + std::to_string(n) + ".png"), Flat(grey(n)), 8);
    mz::WriteImage(folder_.Path() / "in" / "f_01.png", Flat(1.0f), 8);      // another width: not of the sequence
    mz::WriteImage(folder_.Path() / "in" / "g_0001.png", Flat(1.0f), 8);    // another name
    struct Case {
        const char* input;
        const char* output;
        std::vector<std::string> options;
        std::vector<std::pair<const char*, long>> frames;  // each output file and the input file it shows
    };
    // Output frames count from 0 while the files start at 1, so all_0 shows file 1. At the default
    // 25 a second, 0.08 seconds is frame 2 and thus file 3. At --fps 10, 0.25 seconds is 2.5, and
    // frame 2 is the one expected then.
    const Case cases[] = {
        {"in/f_%04d.png", "all_%d.png", {}, {{"all_0.png", 1}, {"all_1.png", 2}, {"all_4.png", 5}}},
        {"in/f_####.png", "hash_%d.png", {}, {{"hash_0.png", 1}, {"hash_4.png", 5}}},
        {"in/f_%04d.png", "part_%d.png", {"--frames", "1-2"}, {{"part_1.png", 2}, {"part_2.png", 3}}},
        // Frame n is at n / 25 seconds, or n / --fps.
        {"in/f_%04d.png", "at_%d.png", {"--time", "0.08"}, {{"at_2.png", 3}}},
        {"in/f_%04d.png", "slow_%d.png", {"--time", "0.25", "--fps", "10"}, {{"slow_2.png", 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args = {"render", Path(c.input), "-o", Path(c.output), "--tiling", "none"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome o = Mozaro(args);
        ASSERT_EQ(o.status, 0) << o.errors;
        for (const auto& [name, file] : c.frames) {
            // Fatal, because reading an absent file would throw and the message would not say
            // which frame was missing.
            ASSERT_TRUE(fs::exists(Path(name))) << name;
            EXPECT_NEAR(mz::ReadImage(Path(name)).Pixel(1, 1)[0], grey(file), 0.5f / 255.0f) << name;
        }
    }
    // Five files give frames 0 to 4, so a frame 5 would mean that the end of the sequence was
    // overrun.
    EXPECT_FALSE(fs::exists(Path("all_5.png")));

    // What goes wrong is said of a sequence, never of a video.
    struct Bad {
        const char* input;
        const char* message;
        std::vector<std::string> options = {};
        const char* output = "bad_%d.png";
    };
    // Files 1 and 3 without 2 make a gap. The s_ files below have two sizes, and the n_ pattern in
    // the table matches nothing.
    mz::WriteImage(folder_.Path() / "in" / "h_0001.png", Flat(0.5f), 8);
    mz::WriteImage(folder_.Path() / "in" / "h_0003.png", Flat(0.5f), 8);
    mz::WriteImage(folder_.Path() / "in" / "s_0001.png", Flat(0.5f), 8);
    mz::WriteImage(folder_.Path() / "in" / "s_0002.png", mz::MakeImage(6, 4), 8);
    // In the row with 3-9 the frames from 5 on do not exist. The error names the first of these,
    // and frames 3 and 4, which do exist, must not be written either.
    const Bad bad[] = {
        {"in/h_%04d.png", "h_0002.png: missing from the sequence"},
        {"in/n_%04d.png", "no file of the sequence is there"},
        {"in/s_%04d.png", "s_0002.png: is 6 x 4 pixels where the sequence's first frame is 4 x 4"},
        {"in/f_%04d.png", "bad.png: a sequence input gives many frames", {}, "bad.png"},
        {"in/f_%04d.png", "f_%04d.png: the sequence has only 5 frames; frame 5 was asked for", {"--frames", "3-9"}},
        {"in/f_%04d.png", "--time: a sequence input's frames start at 0 seconds", {"--time", "-1"}, "bad.png"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.message);
        std::vector<std::string> args = {"render", Path(b.input), "-o", Path(b.output)};
        args.insert(args.end(), b.options.begin(), b.options.end());
        const Outcome o = Mozaro(args);
        EXPECT_EQ(o.status, 1) << b.input;
        EXPECT_NE(o.errors.find(b.message), std::string::npos) << o.errors;
        EXPECT_EQ(std::count(o.errors.begin(), o.errors.end(), '\n'), 1) << o.errors;
        // The three names are the first file that a row could write: bad_0 for a whole sequence,
        // bad_3 for the range 3-9 and bad.png for a single picture.
        EXPECT_FALSE(fs::exists(Path("bad_0.png")));
        EXPECT_FALSE(fs::exists(Path("bad_3.png")));
        EXPECT_FALSE(fs::exists(Path("bad.png")));
    }
}

}  // namespace
