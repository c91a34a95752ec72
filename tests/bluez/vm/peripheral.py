#!/usr/bin/python3
'''The accessory, on a controller of the guest's bluetoothd (hci1 unless told otherwise).

Advertises as "Pistol" with the fff0 service and serves fff0 with the notifying characteristic
fff1. While notifications are on, it sends the three packets the driver knows (trigger, magazine
out, magazine in) in turn, one every 200 ms. Prints "ready" once both registrations are done.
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


class Advertisement(dbus.service.Object):
    PATH = '/com/trovalin/advertisement0'

    def __init__(self, bus):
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
    advertisement = Advertisement(bus)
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
    proxy.RegisterAdvertisement(dbus.ObjectPath(advertisement.PATH), {},
                                dbus_interface='org.bluez.LEAdvertisingManager1',
                                reply_handler=done('advertisement'),
                                error_handler=failed('advertisement'))
    loop.run()
    sys.exit(1)


if __name__ == '__main__':
    main()
