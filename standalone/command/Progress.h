// A progress bar for long work, drawn in place on a terminal and silent elsewhere.
#pragma once

#include <chrono>
#include <string>

namespace mz {

// The bar's text: "rendering [#####.....] 12/48 frames  8.3 fps  4 s left". With an unknown
// total (negative) there is no bar and no time left; a count past an estimated total stretches
// the total.
std::string ProgressLine(const std::string& what, long done, long total, double seconds);

class Progress {
public:
    // Draws nothing unless standard error is a terminal and there may be more than one step.
    Progress(std::string what, long total);
    ~Progress();  // ends the bar's line
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Step();

private:
    void Draw();

    std::string what_;
    long total_;
    long done_ = 0;
    bool enabled_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point drawn_;
    size_t width_ = 0;  // of the last line drawn, to clear what a shorter one leaves
};

}  // namespace mz
