// Whole frames rendered by the embedded OpenCL program on the machine's first OpenCL device.
#pragma once

#include <cstddef>
#include <string>

#include "plan/FramePlan.h"

namespace mz::bench {

class OpenClRender {
public:
    OpenClRender();  // builds the program; error() says why when it could not
    ~OpenClRender();
    OpenClRender(const OpenClRender&) = delete;
    OpenClRender& operator=(const OpenClRender&) = delete;

    // Uploads a B, G, R, A float layer of the plan's source size, sizes the other buffers and
    // renders once, so that the runtime has compiled the kernels before any timing.
    bool Prepare(const FramePlan& plan, const void* layer, size_t bytes);
    // Builds the mip levels and renders the whole frame, waiting until it is done.
    bool Render();
    const std::string& error() const { return error_; }

private:
    struct State;
    State* s_;
    std::string error_;
};

}  // namespace mz::bench
