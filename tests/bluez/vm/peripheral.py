#!/usr/bin/python3
'''The accessory, on a controller of the guest's bluetoothd (hci1 unless told otherwise).

Advertises as "Pistol" with the fff0 service and serves fff0 with the notifying characteristic
fff1. While notifications are on, it sends the three packets the driver knows (trigger, magazine
out, magazine in) in turn, one every 200 ms. Prints "ready" once both registrations are done.

A real accessory's controller sends its advertisement again and again, so a scan hears it
whenever it starts. An emulated controller (btvirt) reports an advertiser to a scanner only at the
moment that one starts advertising (what it reports the instant a scan starts comes before the
kernel counts the scan as running, and is dropped): an accessory that started advertising before
the central's scan would not be heard. So while no central is connected and the controller is on,
the accessory starts a second, identical advertisement every ADVERTISING_RESTART_S seconds and
then ends the first: the emulation reports the start, and a central connecting meanwhile always
meets an accessory that advertises. (Asking bluetoothd to refresh one advertisement instead makes
bluetoothd 5.66 abort when the controller is off.)
'''

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE_UUID = '0000fff0-0000-1000-8000-00805f9b34fb'
CHARACTERISTIC_UUID = '0000fff1-0000-1000-8000-00805f9b34fb'
PACKETS = [[0x5B, 0x01, 0x02, 0x03, 0x04, 0x5D], [0x5C, 0x00, 0x5C, 0x5D], [0x5C, 0x01, 0x5D, 0x5D]]

PROPERTIES = 'org.freedesktop.DBus.Properties'
ADVERTISING_RESTART_S = 2


class Advertisement(dbus.service.Object):
    def __init__(self, bus, index):
        self.PATH = f'/com/trovalin/advertisement{index}'
        super().__init__(bus, self.PATH)

    @dbus.service.method(PROPERTIES, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return {
            'Type': 'peripheral',
            'LocalName': 'Pistol',
            'ServiceUUIDs': dbus.Array([SERVICE_UUID], signature='s'),
        }

    @dbus.service.method('org.bluez.LEAdvertisement1')
    def Release(self):
        pass


class Characteristic(dbus.service.Object):
    PATH = '/com/trovalin/app/service0/char0'

    def __init__(self, bus):
        super().__init__(bus, self.PATH)
        self.notifying = False
        self.sent = 0

    def properties(self):
        return {'org.bluez.GattCharacteristic1': {
            'UUID': CHARACTERISTIC_UUID,
            'Service': dbus.ObjectPath(Service.PATH),
            'Flags': dbus.Array(['read', 'notify'], signature='s'),
            'Notifying': dbus.Boolean(self.notifying),
        }}

    @dbus.service.method(PROPERTIES, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return self.properties()[interface]

    @dbus.service.method('org.bluez.GattCharacteristic1', in_signature='a{sv}', out_signature='ay')
    def ReadValue(self, options):
        return dbus.Array(PACKETS[0], signature='y')

    @dbus.service.method('org.bluez.GattCharacteristic1')
    def StartNotify(self):
        if not self.notifying:
            self.notifying = True
            print('notifications on', flush=True)
            GLib.timeout_add(200, self.tick)

    @dbus.service.method('org.bluez.GattCharacteristic1')
    def StopNotify(self):
        self.notifying = False
        print('notifications off', flush=True)

    @dbus.service.signal(PROPERTIES, signature='sa{sv}as')
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def tick(self):
        if not self.notifying:
            return False
        packet = PACKETS[self.sent % len(PACKETS)]
        self.sent += 1
        self.PropertiesChanged('org.bluez.GattCharacteristic1',
                               {'Value': dbus.Array(packet, signature='y')}, [])
        return True


class Service(dbus.service.Object):
    PATH = '/com/trovalin/app/service0'

    def __init__(self, bus):
        super().__init__(bus, self.PATH)

    def properties(self):
        return {'org.bluez.GattService1': {
            'UUID': SERVICE_UUID,
            'Primary': dbus.Boolean(True),
            'Characteristics': dbus.Array([dbus.ObjectPath(Characteristic.PATH)], signature='o'),
        }}


class Application(dbus.service.Object):
    PATH = '/com/trovalin/app'

    def __init__(self, bus):
        super().__init__(bus, self.PATH)
        self.service = Service(bus)
        self.characteristic = Characteristic(bus)

    @dbus.service.method('org.freedesktop.DBus.ObjectManager', out_signature='a{oa{sa{sv}}}')
    def GetManagedObjects(self):
        return {
            dbus.ObjectPath(Service.PATH): self.service.properties(),
            dbus.ObjectPath(Characteristic.PATH): self.characteristic.properties(),
        }


def main():
    adapter = '/org/bluez/' + (sys.argv[1] if len(sys.argv) > 1 else 'hci1')
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    application = Application(bus)
    advertisements = [Advertisement(bus, 0), Advertisement(bus, 1)]
    advertising = {'current': 0, 'restarting': False}
    loop = GLib.MainLoop()
    pending = {'gatt', 'advertisement'}

    def done(what):
        def callback():
            pending.discard(what)
            if not pending:
                print('ready', flush=True)
        return callback

    def failed(what):
        def callback(error):
            print(f'{what} registration failed: {error}', flush=True)
            loop.quit()
        return callback

    proxy = bus.get_object('org.bluez', adapter)
    proxy.RegisterApplication(dbus.ObjectPath(application.PATH), {},
                              dbus_interface='org.bluez.GattManager1',
                              reply_handler=done('gatt'), error_handler=failed('gatt'))
    manager = dbus.Interface(proxy, 'org.bluez.LEAdvertisingManager1')
    manager.RegisterAdvertisement(dbus.ObjectPath(advertisements[0].PATH), {},
                                  reply_handler=done('advertisement'),
                                  error_handler=failed('advertisement'))

    def idle():
        objects = bus.get_object('org.bluez', '/').GetManagedObjects(
            dbus_interface='org.freedesktop.DBus.ObjectManager')
        powered = bool(objects.get(adapter, {}).get('org.bluez.Adapter1', {}).get('Powered'))
        connected = any(path.startswith(adapter + '/') and
                        bool(interfaces.get('org.bluez.Device1', {}).get('Connected', False))
                        for path, interfaces in objects.items())
        return powered and not connected

    # Asynchronous calls: bluetoothd reads the advertisement's properties from this loop while it
    # registers it.
    def restart_advertising():
        if pending or advertising['restarting'] or not idle():
            return True
        advertising['restarting'] = True
        old = advertisements[advertising['current']]
        new = advertisements[1 - advertising['current']]

        def started():
            advertising['current'] = 1 - advertising['current']
            manager.UnregisterAdvertisement(dbus.ObjectPath(old.PATH),
                                            reply_handler=finished, error_handler=finished)

        def finished(error=None):
            if error is not None:
                print(f'advertising again: {error.get_dbus_name()}', flush=True)
            advertising['restarting'] = False

        manager.RegisterAdvertisement(dbus.ObjectPath(new.PATH), {},
                                      reply_handler=started, error_handler=finished)
        return True

    GLib.timeout_add_seconds(ADVERTISING_RESTART_S, restart_advertising)
    loop.run()
    sys.exit(1)


if __name__ == '__main__':
    main()
