// The image-file and clip frame sinks: frames encoded as they come, in place only at Finish.
#include "standalone/session/FrameSink.h"

#include <stdexcept>
#include <system_error>
#include <vector>

#include "standalone/host/PipePacking.h"
#include "standalone/media/AtomicFile.h"
#include "standalone/media/ImageFile.h"
#include "standalone/session/Sequence.h"

namespace mz {

void FrameSink::WritePacked(long, const PackedPicture&)
{
    throw std::logic_error("this frame sink takes pictures, not packed frames");
}

void FrameSink::WriteWorld(long, const HostWorld&)
{
    throw std::logic_error("this frame sink takes pictures, not worlds");
}

namespace {

// Each frame written whole under a temporary name beside its own and renamed only when every
// frame is there: a sequence that fails part way leaves no frame, and files of the same names
// stay as they were.
class ImageSink final : public FrameSink {
public:
    ImageSink(const std::string& pattern, const ImageSinkOptions& options)
        : pattern_(pattern), numbered_(HasFrameField(pattern)), options_(options)
    {
        // A malformed name is reported before any work.
        const std::optional<ImageFormat> format = FormatForPath(FramePath(pattern, 0));
        rows_ = format && CanEncodeRows(*format, options.bits);
    }

    void Write(long frame, const Image& picture) override
    {
        const std::filesystem::path path = NextPath(frame);
        Keep(path, EncodeImage(path, picture, options_.bits, options_.write, options_.stop));
    }

    int WorldDepth() const override { return rows_ ? 32 : 0; }

    void WriteWorld(long frame, const HostWorld& world) override
    {
        if (!rows_ || world.Depth() != 32) return Write(frame, world.ToImage());
        const std::filesystem::path path = NextPath(frame);
        // A float world's pixel is alpha, red, green, blue.
        const PF_EffectWorld& w = world.World();
        const float* first = reinterpret_cast<const float*>(w.data);
        const FloatRows rows{w.width, w.height, first + 1, first + 2, first + 3, first, sizeof(PF_PixelFloat),
                             std::size_t(w.rowbytes)};
        std::vector<unsigned char> bytes = EncodeImage(path, rows, options_.bits, options_.write, std::move(spare_));
        Keep(path, bytes);
        spare_ = std::move(bytes);  // the next file is built in memory already paged in
    }

    // A rename failing (the disk, a folder of that name) stops there and says which frames are
    // in place; what is known to fail fails before any frame is in place.
    void Finish() override
    {
        for (const auto& file : files_) {
            std::error_code ec;
            if (std::filesystem::is_directory(file->Target(), ec))
                throw FileError(PathText(file->Target()) + ": is a folder; no frame of the sequence was written");
        }
        for (std::size_t i = 0; i < files_.size(); ++i) {
            try {
                files_[i]->Commit();
            } catch (const FileError& e) {
                if (i == 0) throw;
                throw FileError(std::string(e.what()) + "; the " + std::to_string(i) + " frame" +
                                (i == 1 ? " before it was" : "s before it were") + " written, the rest not");
            }
        }
        committed_ = long(files_.size());
        files_.clear();
    }

    long Written() const override { return committed_ + long(files_.size()); }

private:
    std::filesystem::path NextPath(long frame) const
    {
        if (!numbered_ && !files_.empty())
            throw FileError(pattern_ + ": several frames need a numbered name (out_%04d.png)");
        const std::filesystem::path path = FramePath(pattern_, frame);
        if (options_.check_path) options_.check_path(path);
        return path;
    }

    void Keep(const std::filesystem::path& path, const std::vector<unsigned char>& bytes)
    {
        auto file = std::make_unique<AtomicFile>(path);
        file->Write(bytes.data(), bytes.size());
        files_.push_back(std::move(file));
    }

    std::string pattern_;
    bool numbered_;
    bool rows_;  // the format encodes from rows at these bits
    std::vector<unsigned char> spare_;  // the last file's bytes, written
    ImageSinkOptions options_;
    std::vector<std::unique_ptr<AtomicFile>> files_;
    long committed_ = 0;
};

class ClipSink final : public FrameSink {
public:
    ClipSink(const std::filesystem::path& path, const ClipSinkOptions& options)
        : path_(path), options_(options), rows_(TakesArgbRows(path, options.write))
    {
    }

    // Packed on the host's workers first, as the render packs its frames.
    void Write(long frame, const Image& picture) override
    {
        spare_ = PackPicture(picture, PackedBits(), std::move(spare_));
        WritePacked(frame, spare_);
    }

    int PackedBits() const override { return options_.write.pipe_bits == 8 ? 8 : 16; }

    void WritePacked(long, const PackedPicture& picture) override
    {
        Start(picture.width, picture.height);
        video_->WritePacked(picture);
        ++written_;
    }

    int WorldDepth() const override { return rows_ ? 8 : 0; }

    void WriteWorld(long frame, const HostWorld& world) override
    {
        if (!rows_ || world.Depth() != 8) {
            spare_ = world.ToPacked(PackedBits(), nullptr, std::move(spare_));
            return WritePacked(frame, spare_);
        }
        const PF_EffectWorld& w = world.World();
        const size_t stride = size_t(w.rowbytes);
        Start(w.width, w.height);
        video_->WriteArgbRows({w.width, w.height, reinterpret_cast<const unsigned char*>(w.data), stride,
                               world.ReadableBytes()});
        ++written_;
    }

    void Finish() override
    {
        if (!video_) throw VideoError(PathText(path_) + ": a video needs at least one frame");
        video_->Finish();
    }

    long Written() const override { return written_; }

private:
    void Start(int width, int height)
    {
        if (!video_)
            video_ = std::make_unique<VideoWriter>(path_, width, height, options_.fps,
                                                   options_.sound ? &*options_.sound : nullptr, options_.write);
    }

    std::filesystem::path path_;
    ClipSinkOptions options_;
    std::unique_ptr<VideoWriter> video_;
    bool rows_;             // 8-bit worlds are read as they lie
    PackedPicture spare_;   // the last frame this sink packed itself
    long written_ = 0;
};

}  // namespace

std::unique_ptr<FrameSink> ImageFileSink(const std::string& pattern, const ImageSinkOptions& options)
{
    return std::make_unique<ImageSink>(pattern, options);
}

std::unique_ptr<FrameSink> ClipFileSink(const std::filesystem::path& path, const ClipSinkOptions& options)
{
    return std::make_unique<ClipSink>(path, options);
}

}  // namespace mz
