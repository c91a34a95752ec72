#!/usr/bin/python3
'''A private bus with a mock bluetoothd and one powered adapter, for a whole test run.

  mock_bus.py start DIR TEMPLATE    bus at unix:path=DIR/system_bus_socket, pids in DIR/pids
  mock_bus.py stop DIR

The tests of a driver built with the BlueZ backend point DBUS_SYSTEM_BUS_ADDRESS here: their
driver then finds a Bluetooth stack with nothing in range, as with the simulated radio. Both
processes end by themselves after an hour, should the stop never come.
'''

import os
import signal
import subprocess
import sys
import time

import dbus

LIFETIME = '3600'

CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
'''


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def spawn(directory, name, command, environment=None):
    log = open(os.path.join(directory, name + '.log'), 'wb')
    process = subprocess.Popen(['timeout', LIFETIME] + command, stdin=subprocess.DEVNULL,
                               stdout=log, stderr=subprocess.STDOUT, env=environment,
                               start_new_session=True)
    with open(os.path.join(directory, 'pids'), 'a', encoding='ascii') as pids:
        pids.write(f'{process.pid}\n')


def start(directory, template):
    stop(directory)
    os.makedirs(directory, exist_ok=True)
    socket = os.path.join(directory, 'system_bus_socket')
    address = 'unix:path=' + socket
    config = os.path.join(directory, 'bus.conf')
    with open(config, 'w', encoding='utf-8') as out:
        out.write(CONFIG.format(socket=socket))
    spawn(directory, 'dbus-daemon', ['dbus-daemon', '--config-file=' + config, '--nofork'])
    if not wait_until(lambda: os.path.exists(socket), 10):
        sys.exit('the bus did not start')
    environment = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    spawn(directory, 'bluez', ['/usr/bin/python3', '-m', 'dbusmock', '--template', template],
          environment)
    bus = dbus.bus.BusConnection(address)
    if not wait_until(lambda: bus.name_has_owner('org.bluez'), 20):
        sys.exit('the mock bluetoothd did not start')
    bus.get_object('org.bluez', '/').AddAdapter('hci0', dbus_interface='org.bluez.Mock')
    print('bus ready at', address)


def stop(directory):
    pids = os.path.join(directory, 'pids')
    if not os.path.exists(pids):
        return
    with open(pids, encoding='ascii') as lines:
        for line in lines:
            try:
                os.killpg(int(line), signal.SIGTERM)
            except (ProcessLookupError, ValueError):
                pass
    os.remove(pids)


if __name__ == '__main__':
    if len(sys.argv) == 4 and sys.argv[1] == 'start':
        start(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == 'stop':
        stop(sys.argv[2])
    else:
        sys.exit(__doc__)
