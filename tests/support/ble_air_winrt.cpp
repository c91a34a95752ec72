// The air of the Windows Runtime backend: fake runtime objects in front of the simulated radio.
// The radio's events reach the backend's handler objects on the radio's thread, its blocking
// operations complete on the fakes' worker threads.
#include <memory>

#include <gtest/gtest.h>

#include "ble/backends/winrt/winrt_backend.h"
#include "ble/backends/winrt/winrt_glue.h"
#include "tests/support/ble_air_sim.h"
#include "tests/winrt/fake_winrt.h"

namespace test_support {

namespace {

class WinrtAir final : public SimAir {
public:
    WinrtAir()
        : world_(std::make_shared<FakeWorld>(radio_)),
          backend_(std::make_unique<trovalin::ble::winrt::WinrtBluetoothLE>(
              std::make_shared<FakeRuntime>(world_))) {}

    trovalin::ble::BluetoothLE& Central() override { return *backend_; }
    // The runtime cancels the next operation by itself: it completes as Canceled.
    bool AbortNextOperation() override {
        world_->cancelNextOperation.store(true);
        return true;
    }
    int EscapedHandlerErrors() override {
        return SimAir::EscapedHandlerErrors() + backend_->EscapedHandlerErrors();
    }
    void CheckReleased() override {
        // A connection held past the end still occupies a fake's worker thread; a worker may
        // still hold an object (and its registration) for a moment after its operation.
        radio_.Release(sim::Operation::GetGattServices);
        ASSERT_TRUE(Settle());
        world_->JoinWorkers();
        SimAir::CheckReleased();
        EXPECT_EQ(LiveFakeObjects(), 0) << "a runtime object was not released";
        EXPECT_EQ(LiveFakeStrings(), 0) << "a string handle was not deleted";
        EXPECT_EQ(trovalin::ble::winrt::LiveHandlerObjects(), 0) << "a handler object leaked";
        for (trovalin::ble::winrt::BluetoothCacheMode mode : world_->CacheModes()) {
            EXPECT_EQ(mode, trovalin::ble::winrt::BluetoothCacheMode::Uncached);
        }
    }

private:
    std::shared_ptr<FakeWorld> world_;
    std::unique_ptr<trovalin::ble::winrt::WinrtBluetoothLE> backend_;
};

}  // namespace

std::unique_ptr<Air> OpenWinrtAir() {
    return std::make_unique<WinrtAir>();
}

}  // namespace test_support
