// The mozaro command: renders images, frame sequences and video with the Mozaro effect.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/tool/ChildProcess.h"
#include "platform/tool/Interrupt.h"
#include "standalone/command/CommandError.h"
#include "standalone/command/CommandLine.h"
#include "standalone/command/RenderCommand.h"
#include "standalone/host/HostDriver.h"
#include "standalone/host/HostError.h"
#include "standalone/preview/PreviewCommand.h"
#include "standalone/session/Controls.h"
#include "standalone/session/PluginDiscovery.h"

namespace {

// Ctrl-C asks the effect to stop, as the host's stop button does; the frame then fails and no
// output file is left behind.
std::atomic<mz::StandaloneHost*> g_host{nullptr};
std::atomic<bool> g_interrupted{false};

void Interrupt()
{
    g_interrupted = true;
    if (mz::StandaloneHost* host = g_host.load()) host->RequestAbort(true);
}

std::string AboutAndRegistrationText(mz::StandaloneHost& host)
{
    std::string text;
    const PF_Err err = host.About(text);
    if (err != PF_Err_NONE)
        throw mz::CommandError("the effect failed to give its about text (error " + std::to_string(err) + ")");
    const mz::PluginRegistration& r = host.Registration();
    char version[32];
    std::snprintf(version, sizeof version, "0x%08X", unsigned(host.Version()));
    return text + "\n\nRegistration\n  name: " + r.name + "\n  match name: " + r.match_name +
           "\n  category: " + r.category + "\n  entry point: " + r.entry_point + "\n  kind: " + std::to_string(r.kind) +
           "\n  host version: " + std::to_string(r.major_version) + "." + std::to_string(r.minor_version) +
           "\n  support: " + r.support_url + "\n  version: " + version + "\n\n" + mz::GpuDevicesText(host);
}

// Standard output that cannot take the text (a full disk, a closed pipe) is a failure, not
// a listing that silently went nowhere.
void PrintToStdout(const std::string& text)
{
    errno = 0;
    if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int err = errno;
        throw mz::CommandError(std::string("cannot write to standard output") +
                               (err ? std::string(" (") + std::strerror(err) + ")" : std::string()));
    }
}

void ApplyControls(mz::StandaloneHost& host, const std::vector<mz::Control>& controls,
                   const std::map<int, std::string>& given)
{
    for (const mz::Control& c : controls) {
        const auto it = given.find(c.index);
        if (it != given.end()) mz::ApplyControlValue(c, it->second, host.Params());
    }
}

int Run(int argc, char** argv)
{
    // The usage, the top-level help and the hints for a mistyped subcommand need no plug-in.
    if (!mz::NamesSubcommand(argc, argv)) return mz::ParseCommandLine(argc, argv, {}).exit_status;

    const std::string plugin_path = mz::FindPluginPath(argc, argv);
    mz::StandaloneHost host(plugin_path);
    g_host = &host;
    struct Forget {
        ~Forget() { g_host = nullptr; }
    } forget;
    if (const PF_Err err = host.Start(); err != PF_Err_NONE)
        throw mz::CommandError("the effect failed to set up (error " + std::to_string(err) + ")");
    const std::vector<mz::Control> controls = mz::DescribeControls(host.Params());

    const mz::CommandLine cl = mz::ParseCommandLine(argc, argv, controls);
    if (cl.help) return cl.exit_status;
    try {
        ApplyControls(host, controls, cl.controls);
    } catch (const std::exception& e) {
        mz::ReportError(e.what());
        return 2;
    }

    switch (cl.subcommand) {
    case mz::Subcommand::About: PrintToStdout(AboutAndRegistrationText(host)); return 0;
    case mz::Subcommand::Params:
        if (host.UpdateParamsUI() != PF_Err_NONE) throw mz::CommandError("the effect failed to update its controls");
        PrintToStdout(mz::FormatControls(controls, host.Params()));
        return 0;
    case mz::Subcommand::Render: return mz::RunRender(host, cl.job, g_interrupted);
    case mz::Subcommand::Preview: return mz::RunPreview(host, plugin_path, cl.preview);
    case mz::Subcommand::Banner: return mz::RunBanner(host, cl.banner);
    case mz::Subcommand::None: break;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    mz::IgnoreBrokenPipes();
    mz::OnInterrupt(Interrupt);
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        mz::ReportError(e.what());
        // Stopped by Ctrl-C or a termination request: the status a shell expects of that.
        const int interrupted = mz::InterruptExitStatus();
        return interrupted ? interrupted : 1;
    }
}
