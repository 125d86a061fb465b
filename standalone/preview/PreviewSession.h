// The preview's model: the effect's declared controls, their values as the page sets them, the
// controls' UI state from the effect, and frames rendered by the effect on request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "standalone/host/HostDriver.h"
#include "standalone/preview/FramePixels.h"
#include "standalone/preview/PlayheadCache.h"
#include "standalone/preview/RenderQueue.h"
#include "standalone/session/Controls.h"
#include "standalone/session/FrameSource.h"

namespace mz {


// What `mozaro preview` was asked to show.
struct PreviewOptions {
    std::string input;              // image or video; empty: the built-in test picture
    int port = 0;                   // 0: any free port
    bool open = false;              // open the page in the default browser
    std::optional<double> fps;      // default: the input video's rate, else 30
    std::optional<double> duration; // time slider length in seconds; default: the video's, else 10
    // opencl, cuda or off; default: every GPU device the effect takes is offered beside the CPU,
    // the first one that is not the processors themselves chosen, as `mozaro render` does.
    std::optional<std::string> gpu;
    // What a clip's decoded frames around the play head may take (PlayheadCache).
    std::size_t clip_frames_bytes = kPlayheadBudget;
    // A clip at its own rate is decoded in the program, its decoder kept open between jumps;
    // off, every clip is read through ffmpeg's command, as when the libraries fail on it.
    bool decode_in_process = true;
};

// A device the page can choose: "cpu", or a GPU device the effect took.
struct PreviewDevice {
    std::string id;    // "cpu", "opencl", "cuda": as `mozaro render --gpu` names it
    std::string name;  // as the host names it
    // The machine's processors behind a GPU interface (an OpenCL CPU device): offered, but not
    // chosen unless asked for, as `mozaro render` does.
    bool on_processors = false;
};

// A request the page made that cannot be served as it is (HTTP 400); the message is ready to
// show on the page.
struct PreviewError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How a frame travels to the page.
enum class FrameFormat {
    Png,   // an 8-bit PNG, for anything that saves or decodes the picture
    Rgba,  // the bare 8-bit straight-alpha RGBA samples, row by row from the top: what a canvas
           // takes without decoding, and on the loopback address far quicker than compressing
};

// One frame as the page asks for it: every control's value as the command line spells it
// (missing ones take their defaults), the frame number, the resolution, the device and the
// picture's format.
struct FrameRequest {
    std::map<int, std::string> values;  // parameter index -> text
    long frame = 0;
    int downsample = 1;
    std::string device = "cpu";  // an id of PreviewSession::Devices
    FrameFormat format = FrameFormat::Png;
};

// A rendered frame in the format asked for, or why there is none.
struct FrameResult {
    int status = 200;      // 200 a picture, 400 a value the effect cannot take, 500 the render failed
    std::string message;   // the reason, when not 200
    // The PNG file or the RGBA samples; the samples' buffer goes back to the session once the
    // last holder lets go.
    std::shared_ptr<const std::vector<unsigned char>> picture;
    std::string picture_type;  // its content type
    double render_ms = 0;  // the effect's render alone, without encoding
    bool on_gpu = false;   // the effect rendered it with the GPU smart render
    int width = 0, height = 0;
    int origin_x = 0, origin_y = 0;  // layer render coordinates of the picture's pixel (0, 0)
};

class PreviewSession {
public:
    // `panel` is started, with the command line's control values applied; it answers the UI
    // updates. The frames are rendered by a second instance of the effect loaded from
    // `plugin_path`, so that a long render never holds up the controls. Throws on a bad input.
    PreviewSession(StandaloneHost& panel, const std::string& plugin_path, const PreviewOptions& options);
    ~PreviewSession();
    PreviewSession(const PreviewSession&) = delete;
    PreviewSession& operator=(const PreviewSession&) = delete;

    // Everything the page builds itself from, as JSON: the effect, its parameters in order
    // (groups, controls with their ranges, items, defaults and current values), the disabled
    // controls, the input and the devices.
    std::string PanelJson();

    // Applies the values of a {"values": {...}} request to the panel and asks the effect which
    // controls to disable; answers {"disabled": [indices]}. Throws PreviewError, leaving the
    // earlier values in place.
    std::string UpdateControls(const std::string& body);

    // Renders the frame of a {"values", "frame", "downsample", "device"} request on the render
    // instance; one at a time, a newer request replacing one still waiting (nullopt: replaced).
    std::optional<FrameResult> Frame(const std::string& body);

    // The banner row the effect draws itself, as a PNG with straight alpha of its ui_width x
    // ui_height logical pixels at `scale` (1, or 2 for a high-density screen) device pixels each,
    // from a {"scale": N} request. Throws PreviewError when the effect has no banner or drew
    // nothing.
    std::string BannerPng(const std::string& body);
    // The pointer over the banner or a click on it, from a {"type": "point" or "click", "x",
    // "y" (logical pixels), "clicks"} request, as the effect answers it through the custom UI
    // events: {"cursor": "pointer" or "default", "handled": bool, "message": text to show}. A
    // click on a link opens the maker's page in the system's browser, as the effect does.
    std::string BannerEvent(const std::string& body);

    // Asks the frame being rendered to stop, and every later one: for the end of the preview.
    // Safe from any thread.
    void StopRendering();

    // The `mozaro render` command line that renders the request's frame with its values.
    std::string CommandLine(const std::string& body);

    // Parses a request body (PreviewError when it is not the expected JSON).
    FrameRequest ParseRequest(const std::string& body) const;

    int FrameCount() const { return frames_; }
    double Fps() const { return fps_; }
    const std::vector<PreviewDevice>& Devices() const { return devices_; }
    // A clip's decoded frames around the frame shown last; null for a still.
    const PlayheadCache* Clip() const { return clip_.get(); }
    const std::string& DefaultDevice() const { return default_device_; }

private:
    void ApplyValues(StandaloneHost& host, const std::map<int, std::string>& values) const;
    std::string DefaultText(const Control& c) const;
    std::string ValueText(const Control& c, const StandaloneHost& host) const;
    FrameResult RenderNow(const FrameRequest& request);
    void FindDevices();
    void UseDevice(const std::string& id);

    StandaloneHost& panel_;
    PreviewOptions options_;
    std::vector<Control> controls_;
    FrameSourceFacts facts_;  // of the input
    SourcePicture still_;     // a still's picture; null for a clip
    std::unique_ptr<PlayheadCache> clip_;  // a clip's frames around the play head
    int layer_width_ = 0, layer_height_ = 0;
    int depth_ = 8;
    double fps_ = 30;
    long frames_ = 1;

    std::mutex panel_lock_;
    int banner_index_ = 0;  // the parameter the effect draws itself; 0: none
    std::map<int, std::string> panel_values_;  // the last values the panel took

    std::vector<PreviewDevice> devices_;
    std::string default_device_ = "cpu";

    // Used only on the render queue's thread (and by the constructor before it starts).
    std::unique_ptr<StandaloneHost> renderer_;
    long layer_frame_ = -1;  // the source frame the renderer's layer holds
    SampleBuffers sample_buffers_;  // for the frames' samples on their way to the page
    std::string device_ = "cpu";  // the device set up on the renderer

    std::unique_ptr<RenderQueue<FrameRequest, FrameResult>> queue_;  // last: its thread uses the rest
};

}  // namespace mz
