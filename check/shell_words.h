// Commands a person can paste, as printed, into this platform's shell: a word with a space or a
// character the shell reads is quoted (POSIX sh quoting on Linux, double quotes for Windows'
// console), and programs are named by their full path, so that no "./" or current folder is needed.
// One implementation file per platform.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace trovalin::check {

// The file name of the install script beside the check program ("install-driver",
// "install-driver.cmd").
extern const char kInstallScriptName[];

// `text` as one word of a command line.
std::string ShellWord(std::string_view text);

// A program of the release beside the check program (`name` in its folder) as the first word of a
// command; just the name when the check program cannot tell its own folder.
std::string ProgramBesideThis(const std::string& name);
// The check program itself, the same way ("trovalin_check" when it cannot tell).
std::string ThisProgram();

}  // namespace trovalin::check
