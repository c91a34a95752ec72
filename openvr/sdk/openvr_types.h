// Stands in for openvr/openvr_types.h when the build uses Valve's own headers
// (TROVALIN_OPENVR_HEADERS=sdk): each of Valve's two headers holds those types itself, so this
// includes the one of the binary's side. The client side (openvr_client_api) defines
// TROVALIN_OPENVR_SDK_CLIENT_SIDE; everything else, which needs only the shared types, gets the
// driver header.
#pragma once

#if defined(_OPENVR_API) || defined(_OPENVR_DRIVER_API)
// One of Valve's headers is in already.
#elif defined(TROVALIN_OPENVR_SDK_CLIENT_SIDE)
#include <openvr.h>
#else
#include <openvr_driver.h>
#endif
