// The nearest of a set of names to a mistyped one.
#include "standalone/session/Suggest.h"

#include <algorithm>
#include <cctype>

namespace mz {
namespace {

// Picks a likely intended name by counting edits between case-folded texts. NearestName first
// looks for the closest name within a limit that grows with the length of the input, and falls
// back to a search for the input inside the names.
char Fold(char c) { return char(std::tolower(static_cast<unsigned char>(c))); }

std::string Folded(std::string_view s)
{
    std::string out(s);
    for (char& c : out) c = Fold(c);
    return out;
}

}  // namespace

int EditDistance(std::string_view a_in, std::string_view b_in)
{
    const std::string a = Folded(a_in), b = Folded(b_in);
    const size_t n = a.size(), m = b.size();
    // Three rows of the optimal-string-alignment table: two back for the swap of neighbours.
    std::vector<int> before(m + 1), previous(m + 1), current(m + 1);
    // Reaching j characters from an empty text takes j insertions. If a is empty, this row is
    // already the answer.
    for (size_t j = 0; j <= m; ++j) previous[j] = int(j);
    for (size_t i = 1; i <= n; ++i) {
        current[0] = int(i);
        for (size_t j = 1; j <= m; ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            int best = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            // Swapped neighbours cost one edit on top of the row two back: "ab" to "ba" is 1, not
            // 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) best = std::min(best, before[j - 2] + 1);
            current[j] = best;
        }
        // The two swaps move the rows down one; current then holds the oldest, which the next pass
        // overwrites.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[m];
}

std::optional<std::string> NearestName(std::string_view given, const std::vector<std::string>& names)
{
    if (given.empty()) return std::nullopt;
    const std::string folded = Folded(given);
    // 4 characters allow 1 edit, 6 allow 2, and 12 are held at 3.
    const int allowed = std::clamp(int(given.size()) / 3, 1, 3);
    const std::string* best = nullptr;
    int best_distance = allowed + 1;
    for (const std::string& name : names) {
        // This comparison heeds case, so a name that differs only in case has distance 0 and is
        // suggested.
        if (name == given) return std::nullopt;
        const int d = EditDistance(given, name);
        // On a tie the earlier name stays.
        if (d < best_distance) {
            best_distance = d;
            best = &name;
        }
    }
    if (best) return *best;
    if (given.size() < 3) return std::nullopt;
    const std::string* containing = nullptr;
    for (const std::string& name : names) {
        if (Folded(name).find(folded) == std::string::npos) continue;
        if (containing) return std::nullopt;  // several fit: none is the likely one
        containing = &name;
    }
    if (containing) return *containing;
    return std::nullopt;
}

}  // namespace mz
