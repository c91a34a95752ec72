'''A python-dbusmock template of org.bluez for the BlueZ backend's tests.

bluetoothd as the backend sees it on the system bus: LE adapters with discovery, LE devices whose
GATT services and characteristics are exported when they first connect (and stay exported, as
bluetoothd's GATT cache keeps them), ServicesResolved a moment after the connection, notifications
as PropertiesChanged of Value, link losses, and scripted errors and delays.

Driven through org.bluez.Mock on "/":
  AddAdapter(s name) -> o                     powered, not discovering
  SetPowered(s name, b powered)               PowerState follows: "on" or "off"
  SetBlocked(s name)                          rfkill blocks it: off, PowerState "off-blocked"
  RemoveAdapter(s name)                       the adapter and its devices leave
  AddLeDevice(s adapter, s address, s name, s options) -> o
      name "": the device has no Name (yet); options is JSON: {"alias": s, "gatt": [services],
      "connected": b}; a service is {"uuid": s, "characteristics": [{"uuid": s}]}; the default
      GATT table is the accessory's (fff0 with fff1)
  SetName(o device, s name)                   Name (and Alias) arrive or change
  Advertise(o device, n rssi)                 the device heard again: a change of RSSI
  SetConnectMode(o device, s mode)            "", "no-resolve" (ServicesResolved never comes),
                                              "late-export" (objects exported after it)
  Fail(o path, s method, s error, s message, d delay)
      the next call of `method` on the object waits `delay` seconds, then fails with `error`
      (none: "")
  Notify(o characteristic, ay value)          a notification, when notifying
  DropConnection(o device)                    the link is lost
  RemoveLeDevice(o device)                    bluetoothd forgets the device
'''

import json
import time

import dbus
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MOCK_IFACE = 'org.bluez.Mock'
ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHARACTERISTIC_IFACE = 'org.bluez.GattCharacteristic1'

ACCESSORY_GATT = [{
    'uuid': '0000fff0-0000-1000-8000-00805f9b34fb',
    'characteristics': [{'uuid': '0000fff1-0000-1000-8000-00805f9b34fb'}],
}]

# Scripted faults: (object path, method) -> [(error, message, delay)].
FAULTS = {}


def load(mock, _parameters):
    mock.AddObject('/org/bluez', 'org.bluez.AgentManager1', {}, [
        ('RegisterAgent', 'os', '', ''),
        ('RequestDefaultAgent', 'o', '', ''),
        ('UnregisterAgent', 'o', '', ''),
    ])


def manager():
    return mockobject.objects['/']


def error(name, message=''):
    return dbus.exceptions.DBusException(message or name, name=name)


def scripted(obj, method):
    '''Acts out the fault scripted for this call, if any.'''
    queue = FAULTS.get((obj.path, method))
    if not queue:
        return
    name, message, delay = queue.pop(0)
    if delay > 0:
        time.sleep(delay)
    if name:
        raise error(name, message)


def set_properties(obj, interface, changes):
    '''Stores typed property values and announces them in one PropertiesChanged.'''
    obj.props[interface].update(changes)
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                   [interface, changes, dbus.Array([], signature='s')])


def announce(path, interfaces):
    manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                         [dbus.ObjectPath(path), interfaces])


def withdraw(path, interfaces):
    manager().RemoveObject(path)
    manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                         [dbus.ObjectPath(path), dbus.Array(interfaces, signature='s')])


def exists(path):
    return path in mockobject.objects


# ---- Adapter ----

def StartDiscovery(adapter):
    scripted(adapter, 'StartDiscovery')
    if not adapter.props[ADAPTER_IFACE]['Powered']:
        raise error('org.bluez.Error.NotReady', 'Resource Not Ready')
    set_properties(adapter, ADAPTER_IFACE, {'Discovering': dbus.Boolean(True)})


def StopDiscovery(adapter):
    scripted(adapter, 'StopDiscovery')
    if not adapter.props[ADAPTER_IFACE]['Discovering']:
        raise error('org.bluez.Error.Failed', 'No discovery started')
    set_properties(adapter, ADAPTER_IFACE, {'Discovering': dbus.Boolean(False)})


def SetDiscoveryFilter(adapter, _discovery_filter):
    scripted(adapter, 'SetDiscoveryFilter')


def RemoveDevice(adapter, path):
    scripted(adapter, 'RemoveDevice')
    remove_device(str(path))


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='o')
def AddAdapter(_self, name):
    path = '/org/bluez/' + name
    index = int(name[-1]) if name[-1].isdigit() else 0
    properties = {
        'Address': dbus.String(f'00:1A:7D:DA:71:{index:02X}'),
        'AddressType': dbus.String('public'),
        'Name': dbus.String('mock-' + name),
        'Alias': dbus.String('mock-' + name),
        'Powered': dbus.Boolean(True),
        'PowerState': dbus.String('on'),
        'Discoverable': dbus.Boolean(False),
        'Discovering': dbus.Boolean(False),
        'Pairable': dbus.Boolean(True),
        'UUIDs': dbus.Array([], signature='s'),
    }
    manager().AddObject(path, ADAPTER_IFACE, properties, [
        ('StartDiscovery', '', '', StartDiscovery),
        ('StopDiscovery', '', '', StopDiscovery),
        ('SetDiscoveryFilter', 'a{sv}', '', SetDiscoveryFilter),
        ('RemoveDevice', 'o', '', RemoveDevice),
    ])
    announce(path, {ADAPTER_IFACE: properties})
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='sb', out_signature='')
def SetPowered(_self, name, powered):
    adapter = mockobject.objects['/org/bluez/' + name]
    changes = {'Powered': dbus.Boolean(powered),
               'PowerState': dbus.String('on' if powered else 'off')}
    if not powered:
        changes['Discovering'] = dbus.Boolean(False)
        for path in list(mockobject.objects):
            if path.startswith(adapter.path + '/') and path.count('/') == 4:
                drop_link(mockobject.objects[path])
    set_properties(adapter, ADAPTER_IFACE, changes)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def SetBlocked(self, name):
    SetPowered(self, name, False)
    set_properties(mockobject.objects['/org/bluez/' + name], ADAPTER_IFACE,
                   {'PowerState': dbus.String('off-blocked')})


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def RemoveAdapter(_self, name):
    path = '/org/bluez/' + name
    for child in sorted((p for p in mockobject.objects if p.startswith(path + '/')),
                        key=len, reverse=True):
        withdraw(child, list(mockobject.objects[child].props.keys()))
    withdraw(path, [ADAPTER_IFACE])


# ---- Device ----

def Connect(device):
    scripted(device, 'Connect')
    if device.props[DEVICE_IFACE]['Connected']:
        raise error('org.bluez.Error.AlreadyConnected', 'Already Connected')
    set_properties(device, DEVICE_IFACE, {'Connected': dbus.Boolean(True)})
    if device.connect_mode != 'late-export':
        export_gatt(device)
    if device.connect_mode == 'no-resolve':
        return
    link = device.links

    def resolve():
        # Only the connection that asked for it: not one lost (and perhaps made again) since.
        if exists(device.path) and device.links == link and \
                device.props[DEVICE_IFACE]['Connected']:
            set_properties(device, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True)})
            if device.connect_mode == 'late-export':
                GLib.timeout_add(300, lambda: export_gatt(device) and False)
        return False

    GLib.timeout_add(50, resolve)


def Disconnect(device):
    scripted(device, 'Disconnect')
    if not device.props[DEVICE_IFACE]['Connected']:
        raise error('org.bluez.Error.NotConnected', 'Not Connected')
    drop_link(device)


def drop_link(device):
    '''The link ends as bluetoothd reports it: ServicesResolved, then Connected.'''
    if not device.props[DEVICE_IFACE]['Connected']:
        return
    device.links += 1
    if device.props[DEVICE_IFACE]['ServicesResolved']:
        set_properties(device, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(False)})
    set_properties(device, DEVICE_IFACE, {'Connected': dbus.Boolean(False)})


def export_gatt(device):
    '''The device's GATT table as bluetoothd exports it, once; paths follow attribute handles.'''
    if device.exported or not exists(device.path):
        return True
    device.exported = True
    handle = 0x000a
    for service in device.gatt:
        service_path = f'{device.path}/service{handle:04x}'
        service_props = {
            'UUID': dbus.String(service['uuid']),
            'Device': dbus.ObjectPath(device.path),
            'Primary': dbus.Boolean(True),
        }
        manager().AddObject(service_path, SERVICE_IFACE, service_props, [])
        announce(service_path, {SERVICE_IFACE: service_props})
        handle += 1
        for characteristic in service.get('characteristics', []):
            path = f'{service_path}/char{handle:04x}'
            props = {
                'UUID': dbus.String(characteristic['uuid']),
                'Service': dbus.ObjectPath(service_path),
                'Value': dbus.Array([], signature='y'),
                'Notifying': dbus.Boolean(False),
                'Flags': dbus.Array(['read', 'notify'], signature='s'),
            }
            manager().AddObject(path, CHARACTERISTIC_IFACE, props, [
                ('StartNotify', '', '', StartNotify),
                ('StopNotify', '', '', StopNotify),
            ])
            announce(path, {CHARACTERISTIC_IFACE: props})
            handle += 2
    return True


def StartNotify(characteristic):
    scripted(characteristic, 'StartNotify')
    if not characteristic.props[CHARACTERISTIC_IFACE]['Notifying']:
        set_properties(characteristic, CHARACTERISTIC_IFACE, {'Notifying': dbus.Boolean(True)})


def StopNotify(characteristic):
    scripted(characteristic, 'StopNotify')
    if characteristic.props[CHARACTERISTIC_IFACE]['Notifying']:
        set_properties(characteristic, CHARACTERISTIC_IFACE, {'Notifying': dbus.Boolean(False)})


def remove_device(path):
    device = mockobject.objects[path]
    drop_link(device)
    for child in sorted((p for p in mockobject.objects if p.startswith(path + '/')),
                        key=len, reverse=True):
        withdraw(child, list(mockobject.objects[child].props.keys()))
    withdraw(path, [DEVICE_IFACE])


@dbus.service.method(MOCK_IFACE, in_signature='ssss', out_signature='o')
def AddLeDevice(_self, adapter, address, name, options):
    options = json.loads(options) if options else {}
    adapter_path = '/org/bluez/' + adapter
    path = adapter_path + '/dev_' + address.replace(':', '_').upper()
    properties = {
        'Address': dbus.String(address),
        'AddressType': dbus.String('random'),
        'Alias': dbus.String(options.get('alias', name or address.replace(':', '-'))),
        'Adapter': dbus.ObjectPath(adapter_path),
        'Paired': dbus.Boolean(False),
        'Trusted': dbus.Boolean(False),
        'Blocked': dbus.Boolean(False),
        'LegacyPairing': dbus.Boolean(False),
        'Connected': dbus.Boolean(bool(options.get('connected', False))),
        'ServicesResolved': dbus.Boolean(False),
        'RSSI': dbus.Int16(-60),
        'UUIDs': dbus.Array(['0000fff0-0000-1000-8000-00805f9b34fb'], signature='s'),
        'ManufacturerData': dbus.Dictionary({}, signature='qv'),
        'ServiceData': dbus.Dictionary({}, signature='sv'),
    }
    if name:
        properties['Name'] = dbus.String(name)
    manager().AddObject(path, DEVICE_IFACE, properties, [
        ('Connect', '', '', Connect),
        ('Disconnect', '', '', Disconnect),
        ('Pair', '', '', ''),
        ('CancelPairing', '', '', ''),
    ])
    device = mockobject.objects[path]
    device.gatt = options.get('gatt', ACCESSORY_GATT)
    device.exported = False
    device.connect_mode = ''
    device.links = 0
    if properties['Connected']:
        export_gatt(device)
        properties['ServicesResolved'] = dbus.Boolean(True)
    announce(path, {DEVICE_IFACE: properties})
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='os', out_signature='')
def SetName(_self, path, name):
    device = mockobject.objects[path]
    set_properties(device, DEVICE_IFACE, {'Name': dbus.String(name), 'Alias': dbus.String(name)})


@dbus.service.method(MOCK_IFACE, in_signature='on', out_signature='')
def Advertise(_self, path, rssi):
    set_properties(mockobject.objects[path], DEVICE_IFACE, {'RSSI': dbus.Int16(rssi)})


@dbus.service.method(MOCK_IFACE, in_signature='os', out_signature='')
def SetConnectMode(_self, path, mode):
    mockobject.objects[path].connect_mode = mode


@dbus.service.method(MOCK_IFACE, in_signature='osssd', out_signature='')
def Fail(_self, path, method, name, message, delay):
    FAULTS.setdefault((str(path), str(method)), []).append((str(name), str(message), float(delay)))


@dbus.service.method(MOCK_IFACE, in_signature='oay', out_signature='')
def Notify(_self, path, value):
    characteristic = mockobject.objects[path]
    if not characteristic.props[CHARACTERISTIC_IFACE]['Notifying']:
        return
    # Every notification is announced, an unchanged value too, as bluetoothd does.
    set_properties(characteristic, CHARACTERISTIC_IFACE,
                   {'Value': dbus.Array([dbus.Byte(b) for b in value], signature='y')})


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def DropConnection(_self, path):
    drop_link(mockobject.objects[path])


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def RemoveLeDevice(_self, path):
    remove_device(str(path))
