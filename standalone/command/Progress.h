// A progress bar for long work, drawn in place on a terminal and silent elsewhere.
#pragma once

#include <chrono>
#include <string>

namespace mz {

class Progress {
public:
    // Draws nothing unless standard error is a terminal and there is more than one step.
    Progress(std::string what, long total);
    ~Progress();  // ends the bar's line
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Step();

private:
    void Draw() const;

    std::string what_;
    long total_;
    long done_ = 0;
    bool enabled_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace mz
