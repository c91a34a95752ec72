// The body of the driver's BLE thread: finds the accessory, connects, subscribes to its
// notifications and scans again after any failure, until bleRunning is false.
#pragma once

void BleSession();
