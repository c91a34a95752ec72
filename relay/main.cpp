// pose_relay: started by the driver beside the SteamVR server, without arguments. `--version`
// alone prints the project version, for a person checking an installed folder.
#include <cstdio>
#include <cstring>

#include "pose_relay.h"
#include "trovalin_version.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("pose_relay %s\n", TROVALIN_VERSION);
        return 0;
    }
    return trovalin::RunPoseRelay();
}
