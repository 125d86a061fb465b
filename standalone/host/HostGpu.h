// The standalone host's GPU devices: what its GPU device suite hands to the plug-in, and GPU
// worlds, device memory in the host's layout.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "host/api/EffectApi.h"
#include "standalone/host/Picture.h"

namespace mz {

// One device the host renders on, with its context and in-order queue (OpenCL) or stream (CUDA).
class HostGpu {
public:
    virtual ~HostGpu() = default;
    virtual PF_GPU_Framework Framework() const = 0;
    // The device as a person reads it, e.g. "OpenCL: cpu-haswell-... (Portable Computing Language)".
    virtual std::string Name() const = 0;
    // The handles the suite's GetDeviceInfo hands out.
    virtual PF_GPUDeviceInfo Info() const = 0;
    // Whether the device is the machine's own processors behind a GPU interface (an OpenCL CPU
    // device such as PoCL's), on which the plug-in's own CPU renderer is the better choice.
    virtual bool RunsOnTheProcessors() const { return false; }
    // Device memory of at least one byte; null when the device has none to give.
    virtual void* Allocate(size_t bytes) = 0;
    virtual void Release(void* memory) = 0;
    // Blocking copies between device memory (from its start) and host memory.
    virtual bool Upload(void* memory, const void* host, size_t bytes) = 0;
    virtual bool Download(const void* memory, void* host, size_t bytes) = 0;
    // Waits for everything queued on the device's queue or stream.
    virtual bool Finish() = 0;
};

// Which devices a search for a GPU device may take.
enum class GpuDevices {
    Any,
    // Not the machine's own processors behind a GPU interface (an OpenCL CPU device): a search
    // that finds only those sets nothing up.
    NotTheProcessors,
};

// The first OpenCL device of the machine that `which` allows, with a context and an in-order
// queue of its own; null with the reason in `error` when there is none.
std::unique_ptr<HostGpu> OpenOpenClDevice(std::string& error, GpuDevices which = GpuDevices::Any);

// The first CUDA device of the machine, with a context and a stream of its own; null with the
// reason in `error` when there is none.
std::unique_ptr<HostGpu> OpenCudaDevice(std::string& error);

// A world in device memory as the host lays GPU worlds out: blue, green, red, alpha as 32-bit
// floats, straight alpha, rows `rowbytes` apart (the pixels plus `row_padding` bytes). The
// memory is released with the world.
class GpuWorld {
public:
    // Throws std::bad_alloc when the device has no memory for it.
    GpuWorld(HostGpu& gpu, int width, int height, int origin_x, int origin_y, int row_padding);
    ~GpuWorld();
    GpuWorld(const GpuWorld&) = delete;
    GpuWorld& operator=(const GpuWorld&) = delete;

    PF_EffectWorld* World() { return &world_; }
    const PF_EffectWorld& World() const { return world_; }
    void* Memory() const { return memory_; }
    size_t Bytes() const { return size_t(world_.rowbytes) * size_t(world_.height); }

    // Every byte, padding included, set to `byte`; false when the upload failed.
    bool Fill(unsigned char byte);
    // Stores straight RGBA float pixels (row-major, width x height) in the device layout, the
    // row padding set to `padding`.
    bool Store(const std::vector<float>& rgba, unsigned char padding);
    // The world as a straight RGBA image; false when the download failed. `padding_holds` tells
    // whether the row padding still holds `byte`.
    bool Load(Image& image, unsigned char byte, bool& padding_holds) const;

private:
    HostGpu& gpu_;
    PF_EffectWorld world_{};
    void* memory_ = nullptr;
};

}  // namespace mz
