// The client side of the simulated OpenVR runtime: one connection per process and the IVRSystem
// that reads the devices published in sim::RuntimeState. Both stand-ins in front of the runtime
// serve it: the client library (openvr_api, which a program links) and the client core (vrclient,
// which Valve's client library loads from the runtime's folder), so that a program sees the same
// devices, roles, order, poses and refusals through either.
#pragma once

#include <cstdint>

#include <openvr.h>

namespace sim::client {

// Opens the connection, or reports why not: 121 to a background application while no server is
// up (any other type would start one: 301), the error the runtime was told to give, or 0. An open
// connection stays open; a closed one looks the runtime up afresh (a restarted server publishes
// anew). Thread-safe, as everything here.
vr::EVRInitError Connect(vr::EVRApplicationType applicationType);
void Disconnect();
bool IsConnected();

// Whether the connection offers `version` ("IVRSystem_022" while the runtime does).
bool IsInterfaceVersionValid(const char* version);
// The interface, or null with the reason: 109 without a connection, 105 for a version the runtime
// does not offer; null without an error when the runtime hands out none.
void* GetGenericInterface(const char* version, vr::EVRInitError* error);

// Whether a runtime is published with its server up and a headset among its devices.
bool IsHmdPresent();
// Whether a runtime is published at all.
bool IsRuntimePublished();

}  // namespace sim::client
