// The generated manual page and bash completion of mozaro, read as a user's man and bash read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "standalone/host/HostDriver.h"
#include "standalone/session/Controls.h"
#include "tests/support/ProjectVersion.h"
#include "tests/support/RunProgram.h"

namespace {

// Runs the real man and bash on the generated manual page and completion script, and compares what
// comes out with what the plugin declares. The control list comes from a host started on the built
// plugin, so the entries looked for in the page follow the plugin's own names, ranges and
// defaults. One test searches the page as flattened text; the other hands command lines to the
// completion function and compares sets, so neither the order of the offers nor repeats count.
std::vector<mz::Control> PluginControls()
{
    mz::StandaloneHost host(MZ_PLUGIN_PATH);
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and this function has
    // to return a list.
    EXPECT_EQ(host.Start(), PF_Err_NONE);
    return mz::DescribeControls(host.Params());
}

// Runs of spaces and line breaks as one space, so that text folded at any width compares.
std::string Flattened(const std::string& text)
{
    std::string out;
    for (char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t';
        // A space is dropped at the start or after another space, so "  a \n b" becomes "a b"; a
        // single space at the very end stays.
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    return out;
}

TEST(ManualPage, ManShowsEveryControlWithItsRangeAndEveryOptionAsTyped)
{
    // In a UTF-8 locale, as users read it: a bare "-" in roff may print as a hyphen that cannot
    // be typed, and then the options below are not found as written.
    const mz::test::ProgramOutcome man =
        mz::test::RunProgram({"env", "MANWIDTH=72", "LC_ALL=C.UTF-8", "man", "--warnings", "-l", MZ_MANUAL_PAGE});
    // Without a rendered page every search below would fail too, so the test stops here and shows
    // man's own message.
    ASSERT_EQ(man.status, 0) << man.errors;
    EXPECT_EQ(man.errors, "") << "roff's warnings";
    const std::string page = Flattened(man.output);

    const std::vector<mz::Control> controls = PluginControls();
    ASSERT_FALSE(controls.empty());
    for (const mz::Control& c : controls) {
        // The summary is flattened like the page, since the page can hold no double space for it
        // to match.
        const std::string entry = "--" + c.option + " " + mz::ControlKind(c) + " \"" + c.name + "\": " +
                                  Flattened(mz::ControlSummary(c));
        EXPECT_NE(page.find(entry), std::string::npos) << entry;
    }
    // These phrases can match across a line break in the page, because it was flattened first.
    for (const char* says : {"mozaro render [options] [controls] [INPUT]", "-o, --output PATH", "--png-level N",
                             "--gpu opencl|cuda|off", "--depth 8|16|32", "--theme TEXT:{dark,light}", "--version", "--plugin PATH",
                             "MOZARO_PLUGIN", "130 when Ctrl-C stopped it, 143 when it was asked to terminate",
                             "mozaro render clip.mov -o tiled.mp4 --tiling \"mirror horizontal\" --tile-scale 50 "})
        EXPECT_NE(page.find(says), std::string::npos) << says << " in: " << man.output;
    EXPECT_NE(page.find("Mozaro " + mz::test::ProjectVersionText()), std::string::npos) << man.output;
}

// What bash offers for the last word after the words before it.
std::set<std::string> Completions(const std::vector<std::string>& words)
{
    // With bash -c, the first argument after the script becomes $0, here the completion file, and
    // the rest become "$@", the typed words. COMP_CWORD counts from 0: for "mozaro" and "" it is 2
    // - 1 = 1, the empty word being completed.
    std::vector<std::string> argv = {
        "bash", "--norc", "-c",
        "source \"$0\" && COMP_WORDS=(\"$@\") && COMP_CWORD=$(($# - 1)) && _mozaro && printf '%s\\n' \"${COMPREPLY[@]}\"",
        MZ_BASH_COMPLETION};
    argv.insert(argv.end(), words.begin(), words.end());
    const mz::test::ProgramOutcome bash = mz::test::RunProgram(argv);
    EXPECT_EQ(bash.status, 0) << bash.errors;
    EXPECT_EQ(bash.errors, "");
    std::set<std::string> offered;
    std::istringstream lines(bash.output);
    // With nothing offered, printf still prints one empty line; skipping it makes the result an
    // empty set.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) offered.insert(line);
    return offered;
}

// A popup item as it must be typed unquoted.
std::string Escaped(const std::string& item)
{
    std::string out;
    for (char c : item) {
        if (std::string(" ()'\"&;").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

TEST(ShellCompletion, OffersSubcommandsOptionsAndTheValuesOfPopupsCheckboxesAndChoices)
{
    // Items starting with "(-" are separators in the popup, so completion must not offer them.
    std::set<std::string> tiling;
    for (const mz::Control& c : PluginControls())
        if (c.option == "tiling")
            for (const std::string& item : c.items)
                if (item.rfind("(-", 0) != 0) tiling.insert(Escaped(item));
    // If the option were renamed, the set would be empty and would match a completion that offers
    // nothing.
    ASSERT_GT(tiling.size(), 2u);

    // The last word is the one being completed. Popup items match in any case; after an opening
    // quote the offer repeats that quote, closes it and needs no backslashes. A number such as
    // --tile-scale offers nothing.
    const struct {
        std::vector<std::string> words;
        std::set<std::string> offered;
    } cases[] = {
        {{"mozaro", ""}, {"render", "params", "about", "preview", "banner"}},
        {{"mozaro", "--ver"}, {"--version"}},
        {{"mozaro", "render", "--tiling", ""}, tiling},
        {{"mozaro", "render", "--tiling", "MIRROR"}, {"Mirror\\ Horizontal", "Mirror\\ Vertical"}},
        {{"mozaro", "preview", "--feather-style", "'cross"}, {"'Cross-Fade (Overlap)'"}},
        {{"mozaro", "params", "--tiling", "\"checker rotate 90"},
         {"\"Checker Rotate 90 CW\"", "\"Checker Rotate 90 CCW\""}},
        {{"mozaro", "params", "--loop", ""}, {"on", "off"}},
        {{"mozaro", "banner", "--theme", ""}, {"dark", "light"}},
        {{"mozaro", "banner", "--scale", ""}, {"1", "2"}},
        {{"mozaro", "render", "--gpu", ""}, {"opencl", "cuda", "off"}},
        {{"mozaro", "preview", "--gpu", "o"}, {"opencl", "off"}},
        {{"mozaro", "render", "--depth", "1"}, {"16"}},
        {{"mozaro", "render", "--tile-s"}, {"--tile-scale"}},
        {{"mozaro", "render", "--png-level", "--tile-scale", "5", "--no-a"}, {"--no-audio"}},
        {{"mozaro", "render", "--tile-scale", ""}, {}},
        {{"mozaro", "about", "--"}, {"--help"}},
    };
    for (const auto& c : cases) {
        std::string typed;
        // Brackets make an empty last word visible in a failure message, as "[]".
        for (const std::string& w : c.words) typed += "[" + w + "]";
        EXPECT_EQ(Completions(c.words), c.offered) << typed;
    }
}

}  // namespace
