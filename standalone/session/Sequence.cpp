// Frame ranges and numbered output names.
#include "standalone/session/Sequence.h"

#include <cctype>
#include <charconv>

namespace mz {
namespace {

// Turns frame arguments into numbers and name patterns into file names. Scan is the one reader of
// '%' in patterns: HasFrameField counts the fields it reports, and FramePath builds the name from
// the same calls, so both agree on what a field is. Malformed text ends in a SequenceError, which
// HasFrameField turns into a plain false.
bool ParseFrame(std::string_view text, long& out)
{
    // std::from_chars would accept a leading minus, so the first character must be a digit.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return false;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// Walks the pattern; calls field(width) for each frame field and literal(c) for other text.
template <typename Field, typename Literal>
void Scan(std::string_view p, Field field, Literal literal)
{
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '%') {
            literal(p[i]);
            continue;
        }
        if (i + 1 < p.size() && p[i + 1] == '%') {
            literal('%');
            ++i;
            continue;
        }
        size_t j = i + 1;
        int width = 0;
        // Only '0' and one digit from 1 to 9 make a width. "%4d", "%0d" and "%012d" find no 'd'
        // where it is expected and reach the throw.
        if (j + 1 < p.size() && p[j] == '0' && std::isdigit(static_cast<unsigned char>(p[j + 1])) && p[j + 1] != '0') {
            width = p[j + 1] - '0';
            j += 2;
        }
        if (j < p.size() && p[j] == 'd') {
            field(width);
            i = j;
            continue;
        }
        throw SequenceError("\"" + std::string(p) +
                            "\": a '%' in an output name must start a frame number field (%d or %04d) or be written %%");
    }
}

}  // namespace

FrameRange ParseFrameRange(std::string_view text)
{
    FrameRange r;
    const size_t dash = text.find('-');
    // A single number sets both ends through the comma expression. "-5" fails on its empty first
    // half, and "1-2-3" because "2-3" is not wholly a number.
    const bool ok = dash == std::string_view::npos
                        ? ParseFrame(text, r.first) && (r.last = r.first, true)
                        : ParseFrame(text.substr(0, dash), r.first) && ParseFrame(text.substr(dash + 1), r.last);
    if (!ok || r.last < r.first)
        throw SequenceError("--frames \"" + std::string(text) +
                            "\": expected A-B with whole frame numbers 0 <= A <= B, for example 0-47");
    return r;
}

bool HasFrameField(std::string_view pattern)
{
    int fields = 0;
    try {
        Scan(pattern, [&](int) { ++fields; }, [](char) {});
    } catch (const SequenceError&) {
        return false;
    }
    return fields > 0;
}

std::string FramePath(std::string_view pattern, long frame)
{
    std::string out;
    int fields = 0;
    Scan(
        pattern,
        [&](int width) {
            std::string digits = std::to_string(frame);
            // The width is a minimum: at width 4, 7 becomes 0007 and 12345 stays whole.
            if (int(digits.size()) < width) digits.insert(0, size_t(width) - digits.size(), '0');
            out += digits;
            ++fields;
        },
        [&](char c) { out += c; });
    // A pattern without a field passes and gives the same name for every frame.
    if (fields > 1) throw SequenceError("\"" + std::string(pattern) + "\": only one frame number field is allowed");
    return out;
}

}  // namespace mz
