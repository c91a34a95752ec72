// JSON text laid out as SteamVR writes its own files (the path registry among them): jsoncpp's
// StreamWriterBuilder with its defaults. A file SteamVR wrote comes back byte for byte when it is
// read and written again, so a registration changes only its own entry.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace trovalin::check {

// The layout: a tab per level; "key" : value; every non-empty array and object opens on a line of
// its own, one element per line; [] and {} when empty; no line feed after the last brace. Keys
// keep the value's order. Strings and numbers are written as nlohmann writes them with ASCII
// output, which escapes as jsoncpp does (\uXXXX beyond ASCII, \n and the like, no \/); a
// fractional number keeps its shortest form rather than jsoncpp's 17 digits. Throws
// nlohmann::json::type_error on a string that is not UTF-8.
std::string SteamVrJsonText(const nlohmann::ordered_json& value);

}  // namespace trovalin::check
