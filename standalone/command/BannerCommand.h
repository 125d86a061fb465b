// `mozaro banner`: the effect's banner row drawn as the host shows it, or what a click on it does.
#pragma once

#include <optional>
#include <string>

#include "standalone/host/HostDriver.h"

namespace CLI {
class App;
}

namespace mz {

struct BannerJob {
    std::string output;               // a PNG file, or empty
    int scale = 1;                    // device pixels per logical pixel: 1 or 2
    std::string theme = "dark";       // the host's interface colours: dark or light
    std::optional<std::string> click;  // "X,Y" in the banner's logical pixels
};

// Adds the subcommand "banner" with its options, filling `job`.
CLI::App* AddBannerCommand(CLI::App& app, BannerJob& job);

// Draws the banner into the PNG, composited over the theme's panel colour, and reports what a
// click does on standard output. Throws CommandError for what cannot be done.
int RunBanner(StandaloneHost& host, const BannerJob& job);

}  // namespace mz
