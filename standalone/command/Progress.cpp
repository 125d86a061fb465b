// Progress bar on standard error.
#include "standalone/command/Progress.h"

#include <cmath>
#include <cstdio>

#include "platform/tool/Terminal.h"

namespace mz {
namespace {

// Rounding comes before the choice of unit, so 59.6 becomes "1 min 00 s" and not "60 s"; 3725
// gives "1 h 02 min".
std::string Duration(double seconds)
{
    const long s = std::lround(seconds);
    char text[32];
    if (s < 60) {
        std::snprintf(text, sizeof text, "%ld s", s);
    } else if (s < 3600) {
        std::snprintf(text, sizeof text, "%ld min %02ld s", s / 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld h %02ld min", s / 3600, (s / 60) % 60);
    }
    return text;
}

}  // namespace

// A negative `total` means the length is unknown: the line then has a count and a rate, but no bar
// and no time left.
std::string ProgressLine(const std::string& what, long done, long total, double seconds)
{
    constexpr long kWidth = 30;
    std::string line = what;
    const bool known = total >= 0;
    // Keeps `filled` within kWidth; beyond it, the count of dots would be negative and turn into a
    // huge size_t.
    if (known && done > total) total = done;
    char count[64];
    if (known) {
        // 12 of 48 frames give 12 * 30 / 48 = 7 marks and 23 dots. A total of 0 shows a full bar
        // and avoids dividing by zero.
        const long filled = total > 0 ? done * kWidth / total : kWidth;
        line.append(" [").append(size_t(filled), '#').append(size_t(kWidth - filled), '.').append("]");
        std::snprintf(count, sizeof count, " %ld/%ld frames", done, total);
    } else {
        std::snprintf(count, sizeof count, " %ld frames", done);
    }
    line.append(count);
    if (done > 0 && seconds > 0) {
        const double fps = double(done) / seconds;
        char rate[32];
        std::snprintf(rate, sizeof rate, fps < 10 ? "%.2f" : "%.1f", fps);
        line += std::string("  ") + rate + " fps";
        // 12 of 48 frames in 4 s are 3.00 fps, so the other 36 need "12 s left".
        if (known && done < total) line += "  " + Duration(double(total - done) / fps) + " left";
    }
    return line;
}

Progress::Progress(std::string what, long total)
    : what_(std::move(what)), total_(total), enabled_(total != 0 && total != 1 && StandardErrorIsTerminal()),
      start_(std::chrono::steady_clock::now()), drawn_(start_)
{
    if (enabled_) Draw();
}

// Shows the last steps, which the redraw limit may have skipped, and ends the line so that later
// output starts on a fresh one.
Progress::~Progress()
{
    if (!enabled_) return;
    Draw();
    std::fputs("\n", stderr);
}

void Progress::Step()
{
    ++done_;
    // A few redraws a second are enough to read, and keep a fast render from waiting on the
    // terminal.
    const auto now = std::chrono::steady_clock::now();
    if (enabled_ && (now - drawn_ > std::chrono::milliseconds(100) || done_ == total_)) Draw();
}

void Progress::Draw()
{
    drawn_ = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(drawn_ - start_).count();
    std::string line = ProgressLine(what_, done_, total_, seconds);
    // The width is taken before padding. A line of 66 after one of 70 gets four spaces to cover
    // the old tail, and 66 is remembered.
    const size_t width = line.size();
    if (width < width_) line.append(width_ - width, ' ');
    width_ = width;
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
}

}  // namespace mz
