// A stand-in SteamVR server for the bench programs that need the whole chain: this process takes
// the server's process name (so that the relay finds it and watches it), publishes a simulated
// runtime with a headset and a right-hand controller, loads the staged driver folder on a counting
// host and activates the device as index 3. Activation starts the real relay from the folder.
//
// The runtime's server stays down until StartRelaying: until then the relay retries its connection
// every 3 s and never touches the pose block, so frames run without a writer. Construct it on the
// main thread (the process's name is the main thread's) and run one at a time: it uses the fixed
// system names of the block and the runtime.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/shared_memory.h"
#include "shared/pose_block.h"
#include "sim/host/counting_host.h"
#include "sim/host/driver_host.h"
#include "sim/runtime/runtime_state.h"

namespace bench {

class StagedServer {
public:
    static constexpr uint32_t kRightHand = 1;
    static constexpr uint32_t kDevice = 3;

    // `driverFolder` empty: the staged driver folder.
    explicit StagedServer(const std::string& driverFolder = {});
    ~StagedServer();
    StagedServer(const StagedServer&) = delete;
    StagedServer& operator=(const StagedServer&) = delete;

    // Empty when the driver is active and the block mapped here; otherwise what went wrong.
    const std::string& Error() const { return error_; }

    // Brings the runtime's server up and waits until the relay has written the right-hand
    // controller's pose into the block. False on time-out.
    bool StartRelaying(std::chrono::milliseconds timeout = std::chrono::seconds(15));

    // One server frame: the provider's RunFrame, which runs the device's frame update.
    void RunFrame() { provider_->RunFrame(); }

    sim::CountingHost& Host() { return host_; }
    sim::RuntimeState& Runtime() { return runtime_; }
    // This process's own view of the driver's block.
    trovalin::SharedPoseBlock& Block() { return *block_; }
    // The relay the driver started (a child of this process named pose_relay), or 0.
    pid_t RelayId() const;

private:
    std::string error_;
    sim::RuntimeState runtime_;
    sim::CountingHost host_;
    std::unique_ptr<sim::DriverModule> module_;
    vr::IServerTrackedDeviceProvider* provider_ = nullptr;
    bool active_ = false;
    platform::MappingHandle mapping_;
    trovalin::SharedPoseBlock* block_ = nullptr;
};

}  // namespace bench
