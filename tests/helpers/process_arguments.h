// The arguments a helper process was started with, as UTF-8 whatever the code page it runs with:
// the stand-in for SteamVR's server runs, as SteamVR's does, with the user's ANSI code page, which
// cannot spell every folder name.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> Utf8Arguments(int argc, char** argv);
