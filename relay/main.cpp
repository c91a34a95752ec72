// pose_relay: started by the driver beside the SteamVR server, without arguments.
#include "pose_relay.h"

int main() {
    return trovalin::RunPoseRelay();
}
