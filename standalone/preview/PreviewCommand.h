// `mozaro preview`: the effect's controls and picture, live in a browser.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "standalone/host/HostDriver.h"
#include "standalone/preview/PreviewSession.h"

namespace mz {

// Adds the `preview` subcommand and its options to the command line.
CLI::App* AddPreviewCommand(CLI::App& app, PreviewOptions& options);

// Serves the preview of `host` (started, with the command line's controls applied) until
// interrupted, printing the page's address; the frames come from another instance loaded from
// `plugin_path`. Returns the exit status.
int RunPreview(StandaloneHost& host, const std::string& plugin_path, const PreviewOptions& options);

}  // namespace mz
