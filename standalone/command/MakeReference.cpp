// Build step: writes mozaro's manual page and bash completion from its definitions and the plug-in's controls.
#include <cstdio>
#include <fstream>
#include <string>

#include <CLI/CLI.hpp>

#include "MozaroVersion.h"
#include "standalone/command/CommandLine.h"
#include "standalone/command/ManualPage.h"
#include "standalone/command/ShellCompletion.h"
#include "standalone/host/HostDriver.h"

namespace {

// Closing before the test flushes the buffered text, so a full disk shows up as a failure; a file
// that could not be opened also gives false. Binary mode keeps line ends as "\n" on every
// platform.
bool Write(const char* path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return bool(out);
}

}  // namespace

// mozaro_reference <plug-in> <manual page> <bash completion> <installed plug-in, relative to bin>
int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fputs("usage: mozaro_reference <plug-in> <manual page> <bash completion> <installed plug-in path>\n", stderr);
        return 2;
    }
    try {
        mz::StandaloneHost host(argv[1]);
        if (host.Start() != PF_Err_NONE) {
            std::fprintf(stderr, "mozaro_reference: %s failed to set up\n", argv[1]);
            return 1;
        }
        const std::vector<mz::Control> controls = mz::DescribeControls(host.Params());
        // Nothing is parsed into this; it exists because the options are bound to it. It is
        // declared before the app so that it is destroyed after it.
        mz::CommandLine cl;
        const std::unique_ptr<CLI::App> app = mz::DefineCommandLine(cl, controls);
        const std::string page = mz::ManualPage(*app, controls, {MZ_VERSION_TEXT, argv[4]});
        const std::string completion = mz::BashCompletion(*app, controls);
        // Both texts are complete before the first file is opened, so an exception while
        // generating them leaves the existing files untouched. If the second write fails, the
        // first file has already been replaced.
        for (const auto& [path, text] : {std::pair{argv[2], page}, std::pair{argv[3], completion}}) {
            if (!Write(path, text)) {
                std::fprintf(stderr, "mozaro_reference: cannot write %s\n", path);
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mozaro_reference: %s\n", e.what());
        return 1;
    }
    return 0;
}
