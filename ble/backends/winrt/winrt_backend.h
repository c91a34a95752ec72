// The BLE interface (ble_api.h) over the Windows Runtime's Bluetooth LE classes, reached through
// our own ABI declarations (winrt_abi.h) and a Runtime (winrt_runtime.h): the system's on Windows,
// fakes in tests, on any platform.
//
// Mapping:
// - EnterApartment: CoInitializeEx, multithreaded.
// - The watcher is activated by its class name; Start, Stop, ScanningMode and the Received and
//   Stopped events map one to one. Received gives the advertisement's LocalName (empty when it has
//   none) and BluetoothAddress.
// - FromBluetoothAddress is BluetoothLEDevice.FromBluetoothAddressAsync, awaited; a null result
//   is a null device. Name and ConnectionStatus are the device's; ConnectionStatusChanged maps one
//   to one; Close is IClosable.Close.
// - GetGattServices and GetCharacteristics ask with BluetoothCacheMode::Uncached, so that a
//   changed accessory is never described from the system's cache; the descriptor write is
//   WriteClientCharacteristicConfigurationDescriptorAsync. Their GattCommunicationStatus is the
//   result's status; on Success the services or characteristics are listed in the platform's
//   order.
// - ValueChanged gives the CharacteristicValue buffer's bytes, read whole through
//   IBufferByteAccess.
// - DefaultAdapter: BluetoothAdapter.GetDefaultAsync, awaited: the class failing to activate is
//   ServiceUnavailable, a null adapter NoAdapter; otherwise its Radio (GetRadioAsync) tells the
//   state: On, Off, Disabled (airplane mode, a radio switch) as Blocked, and Unknown or no radio
//   (the app may not read it) as On, leaving the scan to tell. The address is the adapter's; it has
//   no name.
// - Errors: a failed HRESULT is thrown as PlatformError(HRESULT); an operation ending in Error
//   throws PlatformError(its ErrorCode); a cancelled one, or a wait ended by Interrupt, throws
//   PlatformError(E_ABORT).
//
// Handlers are registered as handler objects that the platform may call from any thread, after
// their removal too: each owns (shares) everything it touches. Blocking operations wait on the
// operation's Completed handler; Interrupt ends every wait in progress and later ones at once.
#pragma once

#include <atomic>
#include <memory>

#include "ble/api/ble_api.h"
#include "ble/backends/winrt/winrt_runtime.h"

namespace trovalin::ble::winrt {

class Waits;

class WinrtBluetoothLE final : public BluetoothLE {
public:
    explicit WinrtBluetoothLE(std::shared_ptr<Runtime> runtime);
    ~WinrtBluetoothLE();
    WinrtBluetoothLE(const WinrtBluetoothLE&) = delete;
    WinrtBluetoothLE& operator=(const WinrtBluetoothLE&) = delete;

    AdapterState DefaultAdapter() override;
    void EnterApartment() override;
    std::shared_ptr<AdvertisementWatcher> CreateAdvertisementWatcher() override;
    std::shared_ptr<BluetoothLEDevice> FromBluetoothAddress(uint64_t address) override;

    // A blocked call also cancels its operation (IAsyncInfo::Cancel) before it throws.
    void Interrupt() override;
    void Resume() override;

    // Exceptions that escaped a handler (each lost its event), for tests.
    int EscapedHandlerErrors() const;

    struct Context;

private:
    std::shared_ptr<Context> context_;
};

}  // namespace trovalin::ble::winrt
