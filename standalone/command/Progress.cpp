// Progress bar on standard error.
#include "standalone/command/Progress.h"

#include <cstdio>

#include "platform/tool/Terminal.h"

namespace mz {

Progress::Progress(std::string what, long total)
    : what_(std::move(what)), total_(total), enabled_(total > 1 && StandardErrorIsTerminal()),
      start_(std::chrono::steady_clock::now())
{
    if (enabled_) Draw();
}

Progress::~Progress()
{
    if (enabled_) std::fputs("\n", stderr);
}

void Progress::Step()
{
    ++done_;
    if (enabled_) Draw();
}

void Progress::Draw() const
{
    constexpr int kWidth = 30;
    const int filled = total_ > 0 ? int(done_ * kWidth / total_) : kWidth;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string bar(size_t(filled), '#');
    bar.append(size_t(kWidth - filled), '.');
    std::fprintf(stderr, "\r%s [%s] %ld/%ld  %.1f s", what_.c_str(), bar.c_str(), done_, total_, seconds);
    std::fflush(stderr);
}

}  // namespace mz
