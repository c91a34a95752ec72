// The radio's GATT service object: one service of a device object's listing, by its index in the
// peripheral's table.
#pragma once

#include "sim/radio/radio_core.h"
#include "sim/radio/sim_device.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace sim {

// Ties a position in the peripheral's table to the device it was listed from. The strong reference
// to the device lets the closed check work even after the program has dropped its own device
// pointer.
class SimService final : public ble::GattDeviceService,
                         public std::enable_shared_from_this<SimService> {
public:
    SimService(RadioCore& radio, std::shared_ptr<SimDevice> device, std::size_t index, Guid uuid)
        : device(std::move(device)), index(index), uuid(uuid), radio_(radio) {}

    Guid Uuid() const override {
        radio_.Enter(Operation::ServiceUuid);
        radio_.After(Operation::ServiceUuid);
        return uuid;
    }
    ble::GattCharacteristicsResult GetCharacteristics() override {
        radio_.Enter(Operation::GetCharacteristics);
        {
            std::lock_guard lock(radio_.Mutex());
            // Fails early on a closed device. The lock is released before Await, so it is not held
            // while the answer is pending.
            ThrowIfClosed(device->closed);
        }
        // Needs a shared_ptr owner; the captured copy keeps this service alive until the callback
        // is done with it.
        auto self = shared_from_this();
        auto result = radio_.Await<ble::GattCharacteristicsResult>(
            Operation::GetCharacteristics,
            [self] { return self->radio_.CompleteCharacteristics(self); });
        radio_.After(Operation::GetCharacteristics);
        return result;
    }

    const std::shared_ptr<SimDevice> device;
    const std::size_t index;
    const Guid uuid;

private:
    RadioCore& radio_;
};

}  // namespace sim
