// Commands the check program prints for a person to paste: each word comes back from the
// platform's shell as it was meant, spaces, quotes and letters outside ASCII included.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check/shell_words.h"
#include "tests/support/child_process.h"

namespace {
using namespace std::chrono_literals;
using trovalin::check::ShellWord;

const std::vector<std::string> kWords = {
    "trovalin_m9",
    "/home/u/Meine Spiele/trovalin_m9-0.1.0-linux-x86_64/trovalin_m9",
    "C:\\Users\\Zubeh\xC3\xB6r\\trovalin m9",
    "it's a (test) & more; $HOME `x` \"q\" *",
    "",
};

TEST(ShellWords, EachWordComesBackFromTheShellAsItWas) {
    if (TROVALIN_WINDOWS) {
        // The console takes a double-quoted word as one, quotes removed.
        EXPECT_EQ(ShellWord("C:\\drivers\\trovalin_m9"), "C:\\drivers\\trovalin_m9");
        EXPECT_EQ(ShellWord("C:\\Meine Spiele\\trovalin_m9"), "\"C:\\Meine Spiele\\trovalin_m9\"");
        EXPECT_EQ(ShellWord("C:\\a&b(1)"), "\"C:\\a&b(1)\"");
        EXPECT_EQ(ShellWord(""), "\"\"");
        return;
    }
    for (const std::string& word : kWords) {
        SCOPED_TRACE(word);
        auto shell = test_support::ChildProcess::Start(
            "/bin/sh", {"-c", "printf '[%s]\\n' " + ShellWord(word)}, {.mergeErrors = true});
        ASSERT_NE(shell, nullptr);
        std::string line;
        ASSERT_TRUE(shell->ReadLine(line, 10s));
        EXPECT_EQ(line, "[" + word + "]");
        EXPECT_EQ(shell->Wait(10s), 0);
    }
}

}  // namespace
