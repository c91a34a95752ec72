// pose_relay: started by the driver beside the SteamVR server, without arguments. `--version`
// alone prints the project version, and `--help` what the program is, for a person checking an
// installed folder; any other argument is refused rather than taken for a run.
#include <cstdio>
#include <cstring>

#include "generated/trovalin_version.h"
#include "relay/pose_relay.h"

namespace {

constexpr char kUsage[] =
    "usage: pose_relay [--version | --help]\n"
    "The trovalin_m9 driver starts pose_relay itself, beside SteamVR's server: it reads the\n"
    "right-hand controller's pose from SteamVR and hands it to the driver. There is no need to\n"
    "start it by hand; run trovalin_check to see whether the driver is set up.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("pose_relay %s\n", TROVALIN_VERSION);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                      std::strcmp(argv[1], "/?") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "pose_relay: unknown argument %s\n%s", argv[1], kUsage);
        return 2;
    }
    return trovalin::RunPoseRelay();
}
