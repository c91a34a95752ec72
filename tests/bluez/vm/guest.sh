#!/bin/bash
# Runs inside the QEMU guest as its first process, on this machine's root mounted read-only:
# bluetoothd with two emulated LE controllers, the accessory on hci1 and the driver's BLE session
# on hci0, then the check program's Bluetooth checks. Reports "vm: PASS" or "vm: FAIL ..." on the console, then powers the guest off.
build="$1"
here=$(dirname "$(realpath "$0")")
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

finish() {
    echo "vm: $1"
    sync
    echo o > /proc/sysrq-trigger
    sleep 10
}
trap 'finish "FAIL (the guest script stopped)"' EXIT

wait_for() {  # seconds, command...
    local seconds=$1
    shift
    for _ in $(seq $((seconds * 10))); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
# A fresh /tmp would hide a checkout or build that lives under the host's /tmp: then the host's
# /tmp stays visible (read-only) and scratch files go to /run.
for dir in /run /tmp /var/tmp /var/lib/bluetooth; do
    case "$here/" in
        "$dir"/*) continue ;;
    esac
    mount -t tmpfs tmpfs "$dir"
done
scratch=/tmp
if ! touch /tmp/.writable 2>/dev/null; then
    scratch=/run/scratch
    mkdir -p "$scratch"
fi
export TMPDIR="$scratch"
if [ ! -s /etc/machine-id ] && [ ! -s /var/lib/dbus/machine-id ]; then
    mount -t tmpfs tmpfs /var/lib/dbus
    dbus-uuidgen --ensure
fi
mkdir -p /run/dbus
dbus-daemon --system --fork || finish "FAIL (dbus-daemon)"

# Two LE-only controllers on one emulated air.
start_btvirt() {
    btvirt -L -l2 > $scratch/btvirt.log 2>&1 &
    btvirt_pid=$!
    wait_for 30 test -e /sys/class/bluetooth/hci1
}
powered() {
    btmgmt --index "$1" info 2>/dev/null | grep -q "current settings: powered"
}
# Under emulation a controller's first command (its reset) can time out, which leaves it off or
# drops it altogether; the session would then scan with the other one (the default adapter is the
# first powered one). Both must be on: otherwise the controllers are made again.
controllers_up() {
    local index
    for index in 0 1; do
        for _ in $(seq 20); do
            powered $index && break
            btmgmt --index $index power on > /dev/null 2>&1
            sleep 0.5
        done
        powered $index || return 1
    done
}
start_btvirt || finish "FAIL (btvirt: $(cat $scratch/btvirt.log))"
/usr/libexec/bluetooth/bluetoothd -n -d > $scratch/bluetoothd.log 2>&1 &
wait_for 30 dbus-send --system --print-reply --dest=org.bluez / \
    org.freedesktop.DBus.ObjectManager.GetManagedObjects || finish "FAIL (bluetoothd)"
for attempt in 1 2 3; do
    controllers_up && break
    echo "vm: the emulated controllers did not come up (attempt $attempt); making them again"
    dmesg | grep -i bluetooth | tail -n 5 | sed 's/^/  /'
    kill $btvirt_pid
    wait_for 30 test ! -e /sys/class/bluetooth/hci0
    start_btvirt || finish "FAIL (btvirt: $(cat $scratch/btvirt.log))"
done
controllers_up || finish "FAIL (the emulated controllers stay off)"
echo "vm: bluetoothd runs with hci0 and hci1, both powered"

/usr/bin/python3 "$here/peripheral.py" hci1 > $scratch/peripheral.log 2>&1 &
wait_for 60 grep -q ready $scratch/peripheral.log || finish "FAIL (peripheral: $(cat $scratch/peripheral.log))"
echo "vm: the accessory advertises on hci1"

timeout 600 "$build/tests/bluez_vm_session"
result=$?
what="the session program"
# The check program's Bluetooth checks against the same bluetoothd: a passing run with the
# accessory's packets decoded (the accessory advertising since before the check's scan started);
# then, with both controllers off (the default adapter is the first powered one, so hci1 would
# otherwise stand in), the adapter's diagnosis.
if [ $result -eq 0 ]; then
    echo "vm: the check program's Bluetooth checks"
    what="the check program (passing)"
    timeout 180 "$build/tests/bluez_vm_check" pass
    result=$?
fi
if [ $result -eq 0 ]; then
    what="the check program (adapter off)"
    btmgmt --index 0 power off > /dev/null && btmgmt --index 1 power off > /dev/null &&
        wait_for 30 sh -c '! btmgmt --index 0 info | grep -q "current settings: powered"'
    timeout 120 "$build/tests/bluez_vm_check" adapter-off
    result=$?
fi
trap - EXIT
if [ $result -eq 0 ]; then
    finish "PASS"
else
    echo "vm: bluetoothd's log:"
    grep -v "^bluetoothd.*plugin\|D-Bus experimental" $scratch/bluetoothd.log | tail -n 60 | sed 's/^/  /'
    echo "vm: the accessory's log:"
    tail -n 10 $scratch/peripheral.log | sed 's/^/  /'
    finish "FAIL ($what ended with $result)"
fi
