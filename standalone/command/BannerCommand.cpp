// `mozaro banner`: draws the effect's custom control through the standalone host, or clicks it.
#include "standalone/command/BannerCommand.h"

#include <CLI/CLI.hpp>

#include <cstdio>

#include "standalone/command/CommandError.h"
#include "standalone/media/ImageFile.h"

namespace mz {
namespace {

// The first parameter the effect draws itself.
PF_ParamIndex BannerIndex(const ParamStore& params)
{
    // The lowest index wins if several parameters have a custom control.
    for (int i = 0; i < params.Count(); ++i)
        if (params.Def(i).ui_flags & PF_PUI_CONTROL) return i;
    throw CommandError("the effect has no banner row to draw (the host refused its custom control)");
}

bool ParsePoint(const std::string& text, int& x, int& y)
{
    char extra = 0;
    // The extra character catches trailing text: 10,20 converts two items and passes, 10,20x
    // converts three and 10 only one, so both are refused.
    return std::sscanf(text.c_str(), "%d,%d%c", &x, &y, &extra) == 2;
}

}  // namespace

CLI::App* AddBannerCommand(CLI::App& app, BannerJob& job)
{
    // The options are bound to the fields of job, which therefore has to outlive the parsing of
    // the command line.
    CLI::App* banner = app.add_subcommand("banner", "draw the banner row as the host shows it, or click it");
    banner->add_option("-o,--output", job.output, "PNG file of the banner over the theme's panel colour")
        ->type_name("PATH");
    banner->add_option("--scale", job.scale, "device pixels per logical pixel: 1, or 2 for a high-density screen")
        ->check(CLI::IsMember({1, 2}));
    banner->add_option("--theme", job.theme, "the host's interface colours: dark or light")
        ->check(CLI::IsMember({"dark", "light"}));
    banner->add_option("--click", job.click,
                       "X,Y in the banner's logical pixels: click there and tell what happens (a link opens "
                       "the maker's page with xdg-open on Linux)")
        ->type_name("X,Y");
    return banner;
}

int RunBanner(StandaloneHost& host, const BannerJob& job)
{
    // The arguments are checked before the effect is called, so a mistyped command neither draws
    // nor clicks.
    if (job.output.empty() && !job.click) throw CommandError("banner needs -o FILE.png or --click X,Y");
    if (!job.output.empty() && FormatForPath(job.output) != ImageFormat::Png)
        throw CommandError("the banner is written as PNG: " + job.output + " does not end in .png");
    int x = 0, y = 0;
    if (job.click && !ParsePoint(*job.click, x, y))
        throw CommandError("--click takes X,Y in whole logical pixels, not \"" + *job.click + "\"");

    const HostTheme theme = job.theme == "light" ? HostTheme::Light : HostTheme::Dark;
    host.SetTheme(theme);
    ControlView view;
    // Needs the parameters to be set up already, since the search goes through the host's stored
    // definitions.
    view.index = BannerIndex(host.Params());
    view.screen_scale = float(job.scale);

    if (!job.output.empty()) {
        const ControlEvent drawn = host.DrawControl(view);
        if (drawn.err != PF_Err_NONE)
            throw CommandError("the effect failed to draw its banner (error " + std::to_string(drawn.err) + ")");
        // Success alone is not enough: an effect that returned no error but drew no image would
        // leave a file showing only the background.
        if (drawn.images_drawn == 0) throw CommandError("the effect drew nothing");
        const PF_App_Color panel = StandaloneHost::ThemeColor(theme, kHostPanelColor);
        // The theme colour has 16 bits per channel, so dividing by 65535 brings it to the range 0
        // to 1 for blending under the banner.
        const float background[3] = {panel.red / 65535.0f, panel.green / 65535.0f, panel.blue / 65535.0f};
        WriteImage(job.output, drawn.window.Over(background), 8);
    }

    if (job.click) {
        // Pointing comes first because the click's result does not tell a link from other handled
        // clicks; the finger cursor does.
        const ControlEvent pointed = host.PointAtControl(view, x, y);
        const ControlEvent clicked = host.ClickControl(view, x, y);
        if (clicked.err != PF_Err_NONE)
            throw CommandError("the effect failed the click (error " + std::to_string(clicked.err) + ")");
        std::printf("(%d, %d): ", x, y);
        // A message takes precedence over the cursor, so a click that returns text is reported as
        // the about text even under a finger pointer.
        if (!clicked.message.empty())
            std::printf("shows its about text:\n%s\n", clicked.message.c_str());
        else if (clicked.handled && pointed.cursor == PF_Cursor_FINGER_POINTER)
            std::printf("a link: opens %s\n", host.Registration().support_url.c_str());
        else
            std::printf("does nothing\n");
    }
    return 0;
}

}  // namespace mz
