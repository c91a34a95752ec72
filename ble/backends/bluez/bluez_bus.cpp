/*
 * Builds a bus from its units and connects the connection's signal callbacks to the code that
 * handles them. Open creates the bus, opens the connection with those callbacks, then asks
 * bluetoothd once for its objects, which gives the cache its starting picture. Stop ends the
 * connection before the delivery, and the destructor runs it ahead of any member's destruction.
 */
#include "ble/backends/bluez/bluez_bus.h"

namespace trovalin::ble::bluez {

namespace {

constexpr char kObjectManagerInterface[] = "org.freedesktop.DBus.ObjectManager";

}  // namespace

BluezBus::BluezBus(const Options& options, HandlerCounters& counters,
                   std::shared_ptr<BluezInterruption> interruption)
    : connection_(options.timeouts, std::move(interruption)),
      delivery_(counters, connection_),
      cache_(connection_),
      objects_(connection_, delivery_, cache_),
      discovery_(connection_, delivery_, cache_),
      signals_(connection_, delivery_, cache_, objects_, discovery_) {}

std::shared_ptr<BluezBus> BluezBus::Open(const Options& options, HandlerCounters& counters,
                                         std::shared_ptr<BluezInterruption> interruption) {
    auto bus = std::make_shared<BluezBus>(options, counters, std::move(interruption));
    // The callbacks hold this plain pointer, not a share of the bus; it stays valid because the
    // destructor stops the connection while signals_ still exists.
    BluezSignals* const signals = &bus->signals_;
    bus->connection_.Open(
        options.busAddress,
        BluezConnection::Signals{
            [signals](sd_bus_message* message) { signals->OnObjectManagerSignal(message); },
            [signals](sd_bus_message* message) { signals->OnPropertiesChanged(message); },
            [signals](sd_bus_message* message) { signals->OnNameOwnerChanged(message); },
            [signals] { signals->BluezGone(); },
        });
    // Calls are answered through the loop, in order with the signals.
    try {
        bus->GetManagedObjects();
    } catch (const PlatformError&) {
        // bluetoothd is not there (yet): its objects arrive with its signals.
    }
    return bus;
}

BluezBus::~BluezBus() {
    Stop();
}

void BluezBus::Stop() noexcept {
    connection_.Stop();
    delivery_.Close();
}

ManagedObjects BluezBus::GetManagedObjects() {
    // Shared with the reader, so an answer read after Call has thrown does not write to a dead
    // local.
    auto objects = std::make_shared<ManagedObjects>();
    try {
        connection_.Call(
            "/", kObjectManagerInterface, "GetManagedObjects", connection_.timeouts().call, {},
            [objects](sd_bus_message* reply) { *objects = ReadManagedObjects(reply); });
    } catch (const BusError& error) {
        throw PlatformError(kErrorFail, error.what());
    }
    // Has to come before the return, which moves the contents out of *objects.
    cache_.Seed(*objects);
    return std::move(*objects);
}

}  // namespace trovalin::ble::bluez
