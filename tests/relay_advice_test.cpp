// Why the relay cannot start and what to do, from what the system's loader leaves behind: on Linux
// its message (a minimal system lacks what Valve's client library needs), on Windows its code.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check/relay_advice.h"

namespace {
using trovalin::check::advice::RelayFailure;
using trovalin::check::advice::RelayRemedy;

// Each case feeds one loader result to both functions and looks for a telling fragment in each
// answer, so the rest of the wording can change freely.
TEST(RelayAdvice, TheLoadersComplaintNamesTheLibraryAndWhatBringsIt) {
    struct Case {
        const char* name;
        std::string output;
        int exitCode;
        const char* failure;  // in RelayFailure; "" when it has nothing to add
        const char* remedy;   // in RelayRemedy
    };
    const std::string loader =
        "/opt/t/bin/linux64/pose_relay: error while loading shared libraries: ";
    // The build's platform picks the list. On Windows the output is empty and the exit code alone
    // decides; 0xC0000135 does not fit a positive int and becomes -1073741515. On Linux the text
    // after the loader's prefix decides: for libfoo.so.3 the library is still named, though no
    // package is, while "file too short" is quoted as the reason.
    const std::vector<Case> cases =
        TROVALIN_WINDOWS
            ? std::vector<Case>{
                  {"a DLL missing", "", static_cast<int>(0xC0000135), "a DLL it needs is missing",
                   "openvr_api.dll"},
                  {"a DLL of another kind", "", static_cast<int>(0xC000007B), "not a 64-bit",
                   "openvr_api.dll"},
                  {"another code", "", 3, "", "Run it yourself"},
              }
            : std::vector<Case>{
                  {"SDL missing",
                   loader + "libSDL2-2.0.so.0: cannot open shared object file: No such file or directory\n",
                   127, "lacks the library libSDL2-2.0.so.0", "sudo apt install libsdl2-2.0-0"},
                  {"an unknown library missing",
                   loader + "libfoo.so.3: cannot open shared object file: No such file or directory\n",
                   127, "lacks the library libfoo.so.3", "brings libfoo.so.3"},
                  {"the client library broken",
                   loader + "/opt/t/bin/linux64/libopenvr_api.so: file too short\n", 127,
                   "cannot be loaded (file too short)", "Copy libopenvr_api.so"},
                  {"no loader message", "Segmentation fault\n", 139, "", "Run it yourself"},
              };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string failure = RelayFailure(c.output, c.exitCode);
        // An empty fragment needs its own exact comparison, because find("") succeeds at position
        // 0 in any string and would accept every answer.
        if (std::string(c.failure).empty()) {
            EXPECT_EQ(failure, "");
        } else {
            EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        }
        // A remedy is expected in every case, even where the failure text is empty; there it
        // suggests running the relay by hand.
        const std::string remedy = RelayRemedy(c.output, c.exitCode, "pose_relay --version");
        EXPECT_NE(remedy.find(c.remedy), std::string::npos) << remedy;
    }
}

}  // namespace
