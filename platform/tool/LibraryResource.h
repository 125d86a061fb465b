// Reading a resource out of a library file, as a host reads a plug-in's property list.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mz {

// The bytes of the resource of type `type` (a name such as "PIPL"), numeric id `id` and language
// `language` (1033: English, United States) in the library at `path` (UTF-8); nothing when the
// file or the resource is missing. The library's code is not run.
// Windows: LoadLibraryExW as a data file, FindResourceExW, SizeofResource, LoadResource.
// Other systems keep no resources in libraries: always nothing.
std::optional<std::vector<unsigned char>> LibraryResource(const std::string& path, const char* type, int id,
                                                          int language);

}  // namespace mz
