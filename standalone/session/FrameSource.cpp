// The still and clip frame sources: a picture read once, or a clip's frames decoded in order
// into recycled storage, started again near a frame to go back or jump ahead.
#include "standalone/session/FrameSource.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include "standalone/host/HostPool.h"
#include "standalone/media/ClipDecoder.h"
#include "standalone/media/ImageFile.h"
#include "standalone/media/TestPicture.h"
#include "standalone/media/Video.h"
#include "standalone/session/ImageSequence.h"

namespace mz {
namespace {

class Stopwatch {
public:
    explicit Stopwatch(double& total) : total_(total) {}
    ~Stopwatch() { total_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

private:
    double& total_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class StillSource final : public FrameSource {
public:
    StillSource(const std::string& input, const FrameSourceOptions& options)
    {
        Stopwatch watch(decode_seconds_);
        auto picture = std::make_shared<Image>();
        if (input.empty()) {
            *picture = MakeTestPicture();
        } else {
            ImageReadOptions read;
            if (options.max_pixels > 0) read.max_pixels = options.max_pixels;
            *picture = ReadImage(input, read);
        }
        facts_.name = input;
        facts_.width = picture->width;
        facts_.height = picture->height;
        facts_.depth = picture->source_float ? 32 : (picture->source_bits > 8 ? 16 : 8);
        facts_.colour_profile = picture->icc_profile;
        picture_ = std::move(picture);
    }

    const FrameSourceFacts& Facts() const override { return facts_; }
    SourcePicture Read(long) override { return picture_; }
    double DecodeSeconds() const override { return decode_seconds_; }

private:
    FrameSourceFacts facts_;
    SourcePicture picture_;
    double decode_seconds_ = 0;
};

// Storage of pictures handed out and let go, kept for the next frames of the same size. It
// outlives the source while pictures are held.
class PictureStore : public std::enable_shared_from_this<PictureStore> {
public:
    std::unique_ptr<Image> Take()
    {
        std::lock_guard guard(lock_);
        if (spare_.empty()) return std::make_unique<Image>();
        std::unique_ptr<Image> image = std::move(spare_.back());
        spare_.pop_back();
        return image;
    }
    SourcePicture Share(std::unique_ptr<Image> image)
    {
        std::weak_ptr<PictureStore> store = weak_from_this();
        return SourcePicture(image.release(), [store](const Image* p) {
            std::unique_ptr<Image> owned(const_cast<Image*>(p));
            if (const auto s = store.lock()) s->Give(std::move(owned));
        });
    }

private:
    // A few spares cover the pictures in flight; more would only hold memory.
    static constexpr size_t kMostSpares = 8;
    void Give(std::unique_ptr<Image> image)
    {
        std::lock_guard guard(lock_);
        if (spare_.size() < kMostSpares) spare_.push_back(std::move(image));
    }

    std::mutex lock_;
    std::vector<std::unique_ptr<Image>> spare_;
};

class ClipSource final : public FrameSource {
public:
    ClipSource(const std::string& input, const FrameSourceOptions& options) : input_(input)
    {
        Stopwatch watch(decode_seconds_);
        read_.fps = options.fps;
        read_.max_frames = options.max_frames;
        read_.spread = RunOnHostWorkers;
        info_ = ProbeVideo(input);
        const VideoInfo& info = info_;
        if (options.layer_layout) {
            read_.layout = *options.layer_layout;
            if (read_.layout.depth == 0) read_.layout.depth = info.bits > 8 ? 16 : 8;
        }
        if (options.decode_in_process && ClipDecoder::CanDecode(info_, read_)) {
            try {
                decoder_ = std::make_unique<ClipDecoder>(input, info_, read_.spread, read_.layout);
            } catch (const VideoError&) {
                // Read through ffmpeg instead, whose errors say what is wrong with the file.
            }
        }
        // Without a decoder here, ffmpeg is started at once, so that a clip it cannot read is
        // reported now.
        if (!decoder_) video_ = std::make_unique<VideoReader>(input, info_, read_);
        facts_.name = input;
        facts_.width = info.width;
        facts_.height = info.height;
        facts_.depth = info.bits > 8 ? 16 : 8;
        facts_.clip = true;
        facts_.fps = read_.fps > 0 ? read_.fps : info.fps;
        facts_.colour = DecodingColour(info.colour, info.coded_width, info.coded_height);
        if (facts_.fps == info.fps) {
            facts_.frames = info.frames;
            facts_.frames_stated = info.frames_stated;
        } else facts_.frames = info.duration > 0 ? std::lround(info.duration * facts_.fps) : -1;
        facts_.duration = info.duration;
        facts_.sound_codec = info.audio_codec;
        if (FramesFitWorldLayout(info, read_.layout)) facts_.picture_pixel_bytes = read_.layout.depth == 16 ? 8 : 4;
    }

    const FrameSourceFacts& Facts() const override { return facts_; }
    double DecodeSeconds() const override { return decode_seconds_; }
    long FramesFound() const override { return frames_found_; }
    long DecodedFrom() const override { return decoder_ ? decoder_->KeptFrom() : -1; }

    SourcePicture Read(long frame) override
    {
        if (last_ && frame == last_frame_) return last_;
        if (frames_found_ >= 0 && frame >= frames_found_) return nullptr;
        Stopwatch watch(decode_seconds_);
        if (decoder_) {
            // The piped reader's ffmpeg stops by itself after the frames asked for.
            if (read_.max_frames >= 0 && frame >= read_.max_frames) {
                frames_found_ = read_.max_frames;
                return nullptr;
            }
            try {
                std::unique_ptr<Image> picture = store_->Take();
                if (!decoder_->Read(frame, *picture)) {
                    frames_found_ = decoder_->NextFrame();
                    return nullptr;
                }
                last_ = store_->Share(std::move(picture));
                last_frame_ = frame;
                return last_;
            } catch (const VideoError&) {
                // From here on through ffmpeg, which gives the same frames or says why it cannot.
                decoder_.reset();
            }
        }
        const long next = video_ ? video_->NextFrame() : -1;
        // A decoder that failed stays failed: the clip is opened again, near the frame where
        // that is exact, else from its start.
        if (!video_ || failed_ || frame < next || frame > next + kClipReadAhead) {
            VideoReadOptions read = read_;
            if (VideoReader::CanStartAt(info_, read_) &&
                (read.max_frames < 0 || frame < read.max_frames))
                read.start_frame = frame;
            video_.reset();
            video_ = std::make_unique<VideoReader>(input_, info_, read);
            failed_ = false;
        }
        try {
            while (video_->NextFrame() < frame)
                if (!video_->Skip()) return End();
            std::unique_ptr<Image> picture = store_->Take();
            if (!video_->Next(*picture)) return End();
            last_ = store_->Share(std::move(picture));
            last_frame_ = frame;
            return last_;
        } catch (const VideoError&) {
            failed_ = true;
            throw;
        }
    }

    void Close() override
    {
        if (video_) video_->Close();
        video_.reset();
    }

private:
    SourcePicture End()
    {
        frames_found_ = video_->NextFrame();
        return nullptr;
    }

    std::string input_;
    VideoReadOptions read_;
    VideoInfo info_;
    FrameSourceFacts facts_;
    std::unique_ptr<ClipDecoder> decoder_;  // while in-process decoding works
    std::unique_ptr<VideoReader> video_;
    bool failed_ = false;
    std::shared_ptr<PictureStore> store_ = std::make_shared<PictureStore>();
    SourcePicture last_;
    long last_frame_ = -1;
    long frames_found_ = -1;
    double decode_seconds_ = 0;
};

}  // namespace

std::unique_ptr<FrameSource> OpenFrameSource(const std::string& input, const FrameSourceOptions& options)
{
    if (!input.empty() && IsVideoPath(input)) return std::make_unique<ClipSource>(input, options);
    if (const std::optional<std::string> pattern = SequencePattern(input)) return OpenImageSequence(*pattern, options);
    return std::make_unique<StillSource>(input, options);
}

std::string FramePastTheEnd(const FrameSourceFacts& facts, long found, long frame)
{
    return facts.name + ": the " + ClipNoun(facts) + " has " +
           (found >= 0 ? "only " + std::to_string(found) + " frame" + (found == 1 ? "" : "s") : "no more frames") +
           "; frame " + std::to_string(frame) + " was asked for";
}

}  // namespace mz
