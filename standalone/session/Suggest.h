// The nearest of a set of names to a mistyped one, for "did you mean ...?" hints.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mz {

// Edits that turn one text into the other, without regard to case: insertions, deletions,
// substitutions and swaps of neighbouring characters.
int EditDistance(std::string_view a, std::string_view b);

// The name among `names` that `given` most likely meant: the closest by EditDistance when it is
// near enough to be a typo (at most a third of the given text, at least one edit, at most three),
// else the one name that contains `given` (three characters or more). Nothing when no name fits
// or `given` is exactly one of the names.
std::optional<std::string> NearestName(std::string_view given, const std::vector<std::string>& names);

}  // namespace mz
