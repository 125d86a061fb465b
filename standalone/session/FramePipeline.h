// The driver of a render job: a frame source, the render and a frame sink run at once on their
// own threads, joined by short queues, so that decoding the next frames, rendering this one and
// encoding the last ones overlap.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

#include "standalone/host/HostWorld.h"
#include "standalone/host/Picture.h"
#include "standalone/session/FrameSink.h"
#include "standalone/session/FrameSource.h"

namespace mz {

// The render stage: the effect over one frame's layer picture.
class FrameRender {
public:
    virtual ~FrameRender() = default;
    // Renders frame `frame` over `layer` (the very pointer of the frame before when the source
    // gave the same picture again). `storage` is a picture the sink is done with, to be reused
    // for the result where its size fits. Throws to stop the job.
    virtual Image Render(long frame, const SourcePicture& layer, Image storage) = 0;
    // The same frame packed at `bits` a sample, for a sink that takes packed frames
    // (FrameSink::PackedBits); `storage` as for Render. By default Render's picture, packed.
    virtual PackedPicture RenderPacked(long frame, const SourcePicture& layer, int bits, PackedPicture storage);
    // The same frame for a sink that takes worlds of `depth` (FrameSink::WorldDepth): the
    // output world itself, as rendered, or its picture where the render has no such world to
    // give (a frame rendered on the GPU or at another depth, an output whose colours the picture
    // must change); `storage` as for Render. By default Render's picture. The sink lets go of
    // the world once it is written.
    struct Output {
        std::shared_ptr<const HostWorld> world;
        Image picture;
    };
    virtual Output RenderWorld(long frame, const SourcePicture& layer, int depth, Image storage);
};

struct PipelineOptions {
    long first = 0;
    long last = 0;            // included
    bool to_the_end = false;  // on past `last` until the source ends (a whole clip)
    // Frames waiting between two stages: enough to keep them all busy, few enough that memory
    // stays bounded whatever the job's length.
    int queue = 2;
    // Polled by every stage; once true the job ends as soon as each stage sees it.
    const std::atomic<bool>* interrupted = nullptr;
    // Called after each frame the sink took, on the sink's thread, one call at a time.
    std::function<void(long done)> progress;
};

struct PipelineTimes {
    double decode = 0;  // seconds each stage spent working, not waiting
    double render = 0;
    double encode = 0;
    long frames = 0;    // frames the sink took
};

// Why a job stopped: the first failure of any stage, with the frame it happened at. A failing
// render or sink stops the other stages at once; a failing source lets them finish the frames
// before its frame, so that the sink has taken exactly those.
class PipelineError : public std::runtime_error {
public:
    PipelineError(long frame, std::exception_ptr cause, const std::string& what)
        : std::runtime_error(what), frame_(frame), cause_(std::move(cause))
    {
    }
    long Frame() const { return frame_; }
    // The stage's own exception, to be rethrown as it was.
    const std::exception_ptr& Cause() const { return cause_; }

private:
    long frame_;
    std::exception_ptr cause_;
};

// Runs frames `first` to `last` (or on to the source's end) through the stages, the render on
// this thread (a host's commands stay on one thread), the source and the sink on threads of
// their own. A sink that takes worlds gets them from RenderWorld, else one that takes packed
// frames gets them from RenderPacked, any other pictures from Render. A frame past the source's end is an error unless `to_the_end`. Does not call
// Finish: the caller decides whether the output is kept. Throws PipelineError; returns normally
// also when interrupted (the caller checks the flag), having stopped every stage.
PipelineTimes RunPipeline(FrameSource& source, FrameRender& render, FrameSink& sink, const PipelineOptions& options);

}  // namespace mz
