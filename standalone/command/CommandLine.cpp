// The mozaro command's arguments: CLI11 definitions, help generated from the plug-in's
// controls, and one-line usage errors with typo hints.
#include "standalone/command/CommandLine.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "MozaroVersion.h"
#include "standalone/command/CommandError.h"
#include "standalone/preview/PreviewCommand.h"
#include "standalone/session/Suggest.h"

namespace mz {
namespace {

// NamesSubcommand searches these names and the typo hint picks from them. The enum,
// SubcommandName, DefineCommandLine, the lists in ParseCommandLine and the text of its "unknown
// subcommand" error spell them out separately, so a new subcommand has to be added in each place.
constexpr const char* kSubcommands[] = {"render", "params", "about", "preview", "banner"};

constexpr const char* kExamples =
    "Examples:\n"
    "  mozaro render photo.jpg -o tiles.png --tiling unfold --tile-scale 40\n"
    "  mozaro render clip.mov -o tiled.mp4 --tiling \"mirror horizontal\" --tile-scale 50\n"
    "  mozaro render -o loop_%04d.png --frames 0-47 --fps 24 --scroll-speed-x 120 \\\n"
    "      --loop on --loop-duration-sec 2\n"
    "\n"
    "\"mozaro render --help\" lists every control with its range and default.";

// Help text folded to `width` columns at spaces outside double quotes, so that a popup item
// stays on one line; CLI11 indents the lines after a newline under the description column.
std::string Wrap(const std::string& text, size_t width)
{
    // Starting with one empty word keeps back() valid from the first character. A new word begins
    // only after a non-empty one, so a run of spaces counts as a single break.
    std::vector<std::string> words(1);
    bool quoted = false;
    for (char c : text) {
        // The quote mark itself stays in the text. While a quote is open, spaces are added to the
        // word, so "mirror horizontal" in quotes is one word; an unclosed quote makes the rest of
        // the text one word.
        if (c == '"') quoted = !quoted;
        if (c == ' ' && !quoted) {
            if (!words.back().empty()) words.emplace_back();
        } else {
            words.back() += c;
        }
    }
    std::string out, line;
    for (const std::string& word : words) {
        // The 1 stands for the joining space: at width 48, a line of 40 still takes a word of 7
        // (40 + 1 + 7 = 48) but not one of 8. A word longer than the width is not cut; it gets a
        // line of its own.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line;
}

// Together with the 32-column name field set in ParseCommandLine, this fills an 80-column
// terminal.
constexpr size_t kDescriptionWidth = 48;

// Options for every control the plug-in declared, collected as text and applied after parsing.
void AddControlOptions(CLI::App& app, const std::vector<Control>& controls, std::map<int, std::string>& given)
{
    // The callback outlives this loop, so it copies the control's index but keeps a reference to
    // `given`, which must exist for as long as the app is parsed. The text is stored unchecked
    // here; a bad value is found only when the controls are applied.
    for (const Control& c : controls) {
        const std::string help = "\"" + c.name + "\": " + ControlSummary(c);
        app.add_option_function<std::string>("--" + c.option, [&given, index = c.index](const std::string& v) {
               given[index] = v;
           }, help)
            ->type_name(ControlKind(c))
            ->group(c.group.empty() ? "Controls" : c.group + " controls");
    }
}

// Called from ParseCommandLine and not from DefineCommandLine, so that the manual page and the
// shell completion are generated from unfolded descriptions.
void WrapDescriptions(CLI::App& app)
{
    for (CLI::Option* o : app.get_options()) o->description(Wrap(o->get_description(), kDescriptionWidth));
}

// "--tile-scal=50" -> "--tile-scal".
std::string OptionPart(const std::string& arg)
{
    const size_t eq = arg.find('=');
    return eq == std::string::npos ? arg : arg.substr(0, eq);
}

// The long option names without their dashes.
std::vector<std::string> OptionNamesOf(const CLI::App& app)
{
    // Short names such as "o" are left out, because the hint built from this list is printed with
    // two dashes.
    std::vector<std::string> names;
    for (const CLI::Option* o : app.get_options())
        for (const std::string& n : o->get_lnames()) names.push_back(n);
    return names;
}

// The message can repeat raw arguments, so it is escaped before it reaches the terminal. The
// returned 2 is the exit status for wrong usage, which callers store as it is.
int UsageError(const std::string& message, const std::string& help_command)
{
    std::fprintf(stderr, "mozaro: %s (see \"%s --help\")\n", TerminalText(message).c_str(), help_command.c_str());
    return 2;
}

// The first argument the subcommand did not take, as a one-line error with a hint.
int ReportUnexpected(const CLI::App& app, const std::vector<std::string>& left, const std::string& help_command)
{
    // `left` must not be empty; both callers check that first.
    const std::string& arg = left.front();
    // A lone "-" is reported as an unexpected argument, not as an option.
    if (arg.rfind("-", 0) == 0 && arg.size() > 1) {
        const std::string option = OptionPart(arg);
        // For "--tile-scal=50" the option is "--tile-scal" and the name looked up is "tile-scal".
        // An argument of dashes only, such as "---", has no name: substr would throw at npos, so
        // an empty name is looked up instead.
        const size_t name_at = option.find_first_not_of('-');
        const auto near =
            NearestName(name_at == std::string::npos ? std::string() : option.substr(name_at), OptionNamesOf(app));
        return UsageError("unknown option " + option + (near ? "; did you mean --" + *near + "?" : ""), help_command);
    }
    return UsageError("unexpected argument \"" + arg + "\"", help_command);
}

// None gives an empty string. Without a default case, a compiler that warns about unhandled
// enumerators can point out a value added later.
std::string SubcommandName(Subcommand s)
{
    switch (s) {
    case Subcommand::Render: return "render";
    case Subcommand::Params: return "params";
    case Subcommand::About: return "about";
    case Subcommand::Preview: return "preview";
    case Subcommand::Banner: return "banner";
    case Subcommand::None: break;
    }
    return {};
}

}  // namespace

// A match at any position counts, even where the word is an option's value, so true does not prove
// that a subcommand will be parsed. The scan stops at "--", since what follows is a file name:
// "mozaro -- render" names no subcommand.
bool NamesSubcommand(int argc, char** argv)
{
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        for (const char* s : kSubcommands)
            if (std::strcmp(argv[i], s) == 0) return true;
    return false;
}

// The render and control options write through references into `cl`, so it must stay alive and in
// place while the returned app is being parsed.
std::unique_ptr<CLI::App> DefineCommandLine(CommandLine& cl, const std::vector<Control>& controls)
{
    auto defined = std::make_unique<CLI::App>("Renders images, frame sequences and video with the Mozaro effect.", "mozaro");
    CLI::App& app = *defined;
    // Arguments that CLI11 does not know are kept in remaining() instead of raising its own error,
    // so ParseCommandLine can word the message and add a hint. Each subcommand below needs the
    // same setting.
    app.allow_extras();
    app.set_version_flag("--version", "mozaro " MZ_VERSION_TEXT, "print the version and exit");
    std::string plugin;
    app.add_option("--plugin", plugin, "the effect plug-in to load (default: Mozaro beside this program)")
        ->type_name("PATH");

    RenderJob& job = cl.job;
    CLI::App* render = app.add_subcommand("render", "render one frame, a frame sequence or a video");
    render->allow_extras();
    // Not marked as required: an empty input selects the test picture, and it also lets
    // ParseCommandLine fill in a name given after "--".
    render->add_option("INPUT", job.input,
                       "image (PNG, JPEG, OpenEXR), numbered sequence of them (f_%04d.png) or video; none: the "
                       "built-in test picture");
    render->add_option("-o,--output", job.output, "output: .png, .jpg, .tif, .exr, a numbered name (out_%04d.png) or a video")
        ->type_name("PATH")
        ->required();
    render->add_option("--time", job.time, "the frame's time in seconds (default 0)")->type_name("SECONDS");
    render->add_option("--frames", job.frames, "frames A-B, inclusive; frame n is at time n / fps (default: all of a video or sequence input)")->type_name("A-B");
    render->add_option("--fps", job.fps, "frames per second (default: the input video's, 25 for an image sequence, else 30); a video input is read at this rate")->type_name("RATE");
    render->add_option("--depth", job.depth,
                       "bits per channel of the worlds: 8, 16 or 32 (default: the input's, 32 for the test picture)")
        ->type_name("8|16|32");
    render->add_option("--downsample", job.downsample, "render resolution: 1 full, 2 half, ... up to 1024 (default 1)")
        ->type_name("N");
    render->add_flag("--overwrite-input", job.overwrite_input, "let the output replace the input file");
    // The default is 2^28 pixels; at four channels of 4 bytes, 16 bytes a pixel, that makes 2^32
    // bytes, the 4 GiB in the text.
    render->add_option("--max-pixels", job.max_pixels,
                       "largest input image to read, in pixels (default 268435456: 4 GiB as float RGBA)")
        ->type_name("N");
    // This default follows its constant. The other defaults are typed into the help strings and
    // have to be edited there when the value they describe changes.
    render->add_option("--png-level", job.png_level,
                       "PNG compression: 0 fastest and largest to 9 slowest and smallest (default " +
                           std::to_string(kDefaultPngLevel) + ")")
        ->type_name("N");
    render->add_flag("--legacy", job.legacy, "use the older one-step render command");
    render->add_flag("--timings", job.timings, "print where the time went: decode, render, encode");
    render->add_flag("--no-audio", job.no_audio, "leave a video input's sound out of a video output");
    render->add_option("--jpeg-quality", job.jpeg_quality, "JPEG quality: 1 smallest to 100 best (default 92)")->type_name("N");
    render->add_option("--exr-pixels", job.exr_pixels, "OpenEXR samples: half or float (default float)")->type_name("KIND");
    render->add_option("--exr-compression", job.exr_compression,
                       "OpenEXR compression: none, rle, zips, zip (default), piz, pxr24, b44, b44a, dwaa or dwab")
        ->type_name("NAME");
    render->add_flag("--keep-values", job.keep_values,
                     "write the numbers as they are between scene-linear (OpenEXR, float TIFF) and display-encoded "
                     "(PNG, JPEG, TIFF, video) files, without the sRGB conversion");
    render->add_option("--crf", job.crf, "video quality of .mp4 (0 to 51, default 18) and .webm (0 to 63, default 24): lower is better and larger")
        ->type_name("N");
    render->add_option("--prores-profile", job.prores_profile,
                       "ProRes profile of .mov: proxy, lt, standard, hq (no alpha), 4444 (default) or 4444xq")
        ->type_name("NAME");
    render->add_option("--pix-fmt", job.pix_fmt,
                       "the video encoder's pixel format (default: yuv420p for .mp4, yuva444p10le for .mov, "
                       "yuva420p for .webm, rgba64le for .mkv)")
        ->type_name("NAME");
    render->add_option("--gpu", job.gpu, "render on the GPU: opencl, cuda or off (default: for several frames, a GPU the effect takes, not an OpenCL CPU device; one frame renders on the CPU)")
        ->type_name("opencl|cuda|off");
    render->footer("Controls take the effect's own ranges; a popup takes an item's text (any case) or its number.");
    // render, params and preview fill the same map, keyed by control index, so the caller applies
    // the values without asking which subcommand they came with.
    AddControlOptions(*render, controls, cl.controls);

    CLI::App* params = app.add_subcommand("params", "list the controls, and which the given settings disable");
    params->allow_extras();
    AddControlOptions(*params, controls, cl.controls);
    CLI::App* about = app.add_subcommand("about", "print the about text and the registration data");
    about->allow_extras();
    CLI::App* preview = AddPreviewCommand(app, cl.preview);
    preview->allow_extras();
    AddControlOptions(*preview, controls, cl.controls);
    CLI::App* banner = AddBannerCommand(app, cl.banner);
    banner->allow_extras();

    // Set last: a subcommand takes its parent's footer when it is made.
    app.footer(kExamples);
    return defined;
}

// The checks run in a fixed order: CLI11's own errors, what the subcommand left over, the names
// after "--", what the top level left over, and last a missing subcommand. Each failure sets
// `help` as well as the exit status, so the caller must test `help` before it uses any of the
// jobs.
CommandLine ParseCommandLine(int argc, char** argv, const std::vector<Control>& controls)
{
    CommandLine cl;
    const std::unique_ptr<CLI::App> defined = DefineCommandLine(cl, controls);
    CLI::App& app = *defined;
    CLI::App* render = app.get_subcommand("render");
    CLI::App* params = app.get_subcommand("params");
    CLI::App* about = app.get_subcommand("about");
    CLI::App* preview = app.get_subcommand("preview");
    CLI::App* banner = app.get_subcommand("banner");
    for (CLI::App* a : {&app, render, params, about, preview, banner}) WrapDescriptions(*a);
    // Every help text lines its descriptions up in the same column.
    app.get_formatter()->column_width(32);

    // "--" ends the options: what follows is the input, whatever it starts with (a file named
    // "-x.mp4"). CLI11 is given the arguments before it.
    std::vector<std::string> args(argv + 1, argv + argc), after;
    // Only the first "--" ends the options; a second one is kept in `after` as a name. The tail is
    // copied before the erase, which invalidates `end`.
    if (const auto end = std::find(args.begin(), args.end(), "--"); end != args.end()) {
        after.assign(end + 1, args.end());
        args.erase(end, args.end());
    }
    std::reverse(args.begin(), args.end());  // CLI11 takes a vector in reverse order
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp& e) {
        // CallForHelp and CallForVersion derive from ParseError, so their handlers must come
        // first, or a request for help would be reported as a usage error. app.exit prints the
        // text and returns 0.
        cl.help = true;
        cl.exit_status = app.exit(e);
        return cl;
    } catch (const CLI::CallForVersion& e) {
        cl.help = true;
        cl.exit_status = app.exit(e);
        return cl;
    } catch (const CLI::ParseError& e) {
        cl.help = true;
        // Points the message at the closest help: a missing --output is reported with "mozaro
        // render --help", an error before any subcommand with "mozaro --help".
        const CLI::App* sub = render->parsed()    ? render
                              : params->parsed()  ? params
                              : about->parsed()   ? about
                              : preview->parsed() ? preview
                              : banner->parsed()  ? banner
                                                  : nullptr;
        cl.exit_status = UsageError(e.what(), sub ? "mozaro " + sub->get_name() : "mozaro");
        return cl;
    }

    for (const auto& [sub, kind] : {std::pair{render, Subcommand::Render}, std::pair{params, Subcommand::Params},
                                    std::pair{about, Subcommand::About}, std::pair{preview, Subcommand::Preview},
                                    std::pair{banner, Subcommand::Banner}}) {
        if (!sub->parsed()) continue;
        cl.subcommand = kind;
        const std::vector<std::string> left = sub->remaining();
        if (!left.empty()) {
            // Nothing but the error line is printed here; the flag is set to keep the caller from
            // running the job.
            cl.help = true;
            cl.exit_status = ReportUnexpected(*sub, left, "mozaro " + sub->get_name());
            return cl;
        }
    }
    if (!after.empty()) {
        // Only render and preview have an input to fill. For the others, and when no subcommand
        // was given, the null pointer makes any name after "--" an error.
        std::string* input = cl.subcommand == Subcommand::Render    ? &cl.job.input
                             : cl.subcommand == Subcommand::Preview ? &cl.preview.input
                                                                    : nullptr;
        const std::string command = cl.subcommand == Subcommand::None ? "mozaro" : "mozaro " + SubcommandName(cl.subcommand);
        if (!input || !input->empty() || after.size() > 1) {
            cl.help = true;
            // Names the argument that is one too many. In "render a.png -- b.png" the input is
            // already taken, so it is b.png at index 0; in "render -- a.png b.png" the first name
            // would have fitted, so it is b.png at index 1.
            cl.exit_status = UsageError("unexpected argument \"" + after[input && input->empty() ? 1 : 0] + "\" after --", command);
            return cl;
        }
        *input = after.front();
    }
    const std::vector<std::string> left = app.remaining();
    if (!left.empty()) {
        cl.help = true;
        const std::string& arg = left.front();
        // With a leading dash it is treated as a mistyped option and compared with the top-level
        // options; otherwise it is compared with the subcommand names.
        if (arg.rfind("-", 0) == 0) {
            cl.exit_status = ReportUnexpected(app, left, "mozaro");
        } else {
            const auto near = NearestName(arg, {std::begin(kSubcommands), std::end(kSubcommands)});
            cl.exit_status = UsageError("unknown subcommand \"" + arg + "\"" +
                                            (near ? "; did you mean " + *near + "?" : "; expected render, params, about, preview or banner"),
                                        "mozaro");
        }
        return cl;
    }
    // Tested last, so that a mistyped subcommand has already received its one-line hint instead of
    // the whole help.
    if (cl.subcommand == Subcommand::None) {
        // Like most tools, a bare invocation shows the usage where errors go and fails, so a
        // script that forgot its arguments does not pass silently.
        std::fputs(app.help().c_str(), stderr);
        cl.help = true;
        cl.exit_status = 2;
    }
    return cl;
}

}  // namespace mz
