// Failures of the mozaro command itself, reported as "mozaro: <message>" with exit status 1.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mz {

struct CommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Text safe to show on a terminal: control characters (which messages may carry from files,
// such as an OpenEXR channel name or a library's message) as \xNN, except line breaks and tabs.
// C1 controls in UTF-8 form (U+0080 to U+009F) are escaped as \u00NN.
inline std::string TerminalText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        char code[8];
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            std::snprintf(code, sizeof code, "\\u00%02x", static_cast<unsigned char>(text[++i]));
            out += code;
        } else {
            out += char(c);
        }
    }
    return out;
}

// "mozaro: <message>" on standard error, made safe for a terminal.
inline void ReportError(std::string_view message)
{
    std::fprintf(stderr, "mozaro: %s\n", TerminalText(message).c_str());
}

}  // namespace mz
