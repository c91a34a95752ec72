// The arguments of the events the radio raises: immutable values, read through the radio so that
// their reads can be counted and faulted like any other operation.
#pragma once

#include "sim/radio/radio_core.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// The getters need no lock because the fields are const. Each read is scripted separately: a fault
// on LocalName throws from that getter while BluetoothAddress still answers.
class SimAdvertisementArgs final : public ble::AdvertisementReceivedEventArgs {
public:
    SimAdvertisementArgs(RadioCore& radio, std::u16string name, uint64_t address)
        : radio_(radio), name_(std::move(name)), address_(address) {}
    std::u16string LocalName() const override {
        radio_.Enter(Operation::LocalName);
        radio_.After(Operation::LocalName);
        return name_;
    }
    uint64_t BluetoothAddress() const override {
        radio_.Enter(Operation::BluetoothAddress);
        radio_.After(Operation::BluetoothAddress);
        return address_;
    }

private:
    RadioCore& radio_;
    const std::u16string name_;
    const uint64_t address_;
};

// Keeps no reference to the radio, so reading the error is neither counted nor faulted. It is 0
// after a Stop and 1 when the watcher stopped by itself.
class SimStoppedArgs final : public ble::WatcherStoppedEventArgs {
public:
    explicit SimStoppedArgs(int32_t error) : error_(error) {}
    int32_t Error() const override { return error_; }

private:
    const int32_t error_;
};

class SimValueArgs final : public ble::GattValueChangedEventArgs {
public:
    SimValueArgs(RadioCore& radio, std::vector<uint8_t> value)
        : radio_(radio), value_(std::move(value)) {}
    std::vector<uint8_t> CharacteristicValue() const override {
        radio_.Enter(Operation::CharacteristicValue);
        radio_.After(Operation::CharacteristicValue);
        // Returns a fresh copy on each call, so a handler can change its bytes without affecting
        // another handler given the same arguments.
        return value_;
    }

private:
    RadioCore& radio_;
    const std::vector<uint8_t> value_;
};

}  // namespace sim
