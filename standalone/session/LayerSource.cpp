// The layer's picture from a frame source, one held at a time.
#include "standalone/session/LayerSource.h"

namespace mz {

// Forwards a caller's requests to the one frame source opened here, and keeps the last picture
// read so that callers can work with plain pointers and references.
LayerSource::LayerSource(const std::string& input, const LayerSourceOptions& options)
    : source_(OpenFrameSource(input, options))
{
}

LayerSource::~LayerSource() = default;

int LayerSource::NaturalDepth() const { return source_->Facts().depth; }

double LayerSource::VideoFps() const { return source_->Facts().fps; }

long LayerSource::VideoFrameCount() const { return source_->Facts().frames; }

double LayerSource::VideoDuration() const { return source_->Facts().duration; }

std::string LayerSource::SoundCodec() const { return source_->Facts().sound_codec; }

const Image* LayerSource::Read(long frame)
{
    // Replacing held_ lets go of the previous picture, which is why an earlier pointer is good
    // only until this call. A null result empties it.
    held_ = source_->Read(frame);
    return held_.get();
}

const Image& LayerSource::Frame(long frame)
{
    const Image* image = Read(frame);
    if (!image) throw LayerSourceError(FramePastTheEnd(source_->Facts(), source_->FramesFound(), frame));
    return *image;
}

void LayerSource::Close() { source_->Close(); }

}  // namespace mz
