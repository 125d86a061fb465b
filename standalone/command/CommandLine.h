// The mozaro command's arguments: subcommands, options, generated help and typo hints.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "standalone/command/BannerCommand.h"
#include "standalone/command/RenderCommand.h"
#include "standalone/preview/PreviewSession.h"
#include "standalone/session/Controls.h"

namespace CLI {
class App;
}

namespace mz {

enum class Subcommand { None, Render, Params, About, Preview, Banner };

// Whether any argument names a subcommand: only then is the plug-in loaded, so that the usage
// and typo hints work without it.
bool NamesSubcommand(int argc, char** argv);

// What the arguments asked for, once parsed.
struct CommandLine {
    Subcommand subcommand = Subcommand::None;
    bool help = false;       // help was printed: nothing else to do
    int exit_status = 0;     // for help and usage errors
    RenderJob job;
    PreviewOptions preview;
    BannerJob banner;
    std::map<int, std::string> controls;  // control index -> text given
};

// The subcommands and options, bound to `cl`, with one option per control: what the help shows
// and what the manual page and the shell completion are generated from.
std::unique_ptr<CLI::App> DefineCommandLine(CommandLine& cl, const std::vector<Control>& controls);

// Parses the arguments against the subcommands and one option per control. Prints the help and
// usage itself; a usage error is one line "mozaro: ..." on standard error (with a "did you
// mean" hint for a mistyped option or subcommand) and exit status 2.
CommandLine ParseCommandLine(int argc, char** argv, const std::vector<Control>& controls);

}  // namespace mz
