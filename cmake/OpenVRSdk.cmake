# Valve's OpenVR SDK, read where it lies: the test tier that runs Valve's own headers and client
# library beside ours. Nothing of it is copied into the source tree.
#
# TROVALIN_OPENVR_SDK names a checkout of Valve's SDK (its headers/ and bin/ folders). It defaults
# to ../shared/openvr-sdk beside the source tree when that folder exists. Empty, or a folder without
# the files this platform needs: the tier's tests are registered as skipped, with the reason.
#
# Sets:
#   TROVALIN_OPENVR_SDK_FOUND      ON when the headers and this platform's client library are there
#   TROVALIN_OPENVR_SDK_MISSING    why not, when not
#   TROVALIN_OPENVR_SDK_HEADERS    <sdk>/headers
#   TROVALIN_OPENVR_SDK_LIBRARY    <sdk>/bin/linux64/libopenvr_api.so or <sdk>/bin/win64/openvr_api.dll
#   TROVALIN_OPENVR_SDK_LICENSE    <sdk>/LICENSE (may not exist)
# and the functions trovalin_skipped_test(<name> <reason>) and trovalin_sdk_skipped_test(<name>),
# which register <name> as a test that ctest reports as skipped, with the reason.

set(_trovalin_sdk_default "")
get_filename_component(_trovalin_sdk_beside "${CMAKE_SOURCE_DIR}/../shared/openvr-sdk" ABSOLUTE)
if(IS_DIRECTORY "${_trovalin_sdk_beside}")
    set(_trovalin_sdk_default "${_trovalin_sdk_beside}")
endif()
set(TROVALIN_OPENVR_SDK "${_trovalin_sdk_default}" CACHE PATH
    "Valve's OpenVR SDK (a folder with headers/ and bin/), read in place; empty: its tests are skipped")

if(WIN32)
    set(_trovalin_sdk_library_name "bin/win64/openvr_api.dll")
else()
    set(_trovalin_sdk_library_name "bin/linux64/libopenvr_api.so")
endif()

set(TROVALIN_OPENVR_SDK_FOUND OFF)
set(TROVALIN_OPENVR_SDK_MISSING "")
if(TROVALIN_OPENVR_SDK STREQUAL "")
    set(TROVALIN_OPENVR_SDK_MISSING
        "no OpenVR SDK: TROVALIN_OPENVR_SDK is empty (set it to a checkout of Valve's SDK)")
else()
    foreach(_file headers/openvr.h headers/openvr_driver.h ${_trovalin_sdk_library_name})
        if(NOT EXISTS "${TROVALIN_OPENVR_SDK}/${_file}")
            set(TROVALIN_OPENVR_SDK_MISSING
                "the OpenVR SDK at ${TROVALIN_OPENVR_SDK} has no ${_file} (TROVALIN_OPENVR_SDK)")
            break()
        endif()
    endforeach()
    if(TROVALIN_OPENVR_SDK_MISSING STREQUAL "")
        set(TROVALIN_OPENVR_SDK_FOUND ON)
        set(TROVALIN_OPENVR_SDK_HEADERS "${TROVALIN_OPENVR_SDK}/headers")
        set(TROVALIN_OPENVR_SDK_LIBRARY "${TROVALIN_OPENVR_SDK}/${_trovalin_sdk_library_name}")
        set(TROVALIN_OPENVR_SDK_LICENSE "${TROVALIN_OPENVR_SDK}/LICENSE")
    endif()
endif()
if(TROVALIN_OPENVR_SDK_FOUND)
    message(STATUS "OpenVR SDK: ${TROVALIN_OPENVR_SDK}")
else()
    message(STATUS "OpenVR SDK: ${TROVALIN_OPENVR_SDK_MISSING}; the tests on Valve's code are skipped")
endif()

# Which OpenVR declarations everything is built against: ours (openvr/) everywhere by default, or
# Valve's headers (the linux-sdk preset); openvr/CMakeLists.txt switches the targets.
set(TROVALIN_OPENVR_HEADERS ours CACHE STRING
    "OpenVR declarations to build against: ours (openvr/) or sdk (Valve's, from TROVALIN_OPENVR_SDK)")
set_property(CACHE TROVALIN_OPENVR_HEADERS PROPERTY STRINGS ours sdk)
if(NOT TROVALIN_OPENVR_HEADERS MATCHES "^(ours|sdk)$")
    message(FATAL_ERROR "TROVALIN_OPENVR_HEADERS must be ours or sdk, not '${TROVALIN_OPENVR_HEADERS}'")
endif()
if(TROVALIN_OPENVR_HEADERS STREQUAL "sdk" AND WIN32)
    message(FATAL_ERROR "TROVALIN_OPENVR_HEADERS=sdk is for Linux: under MinGW, Valve's by-value "
        "GetPose is returned unlike MSVC returns it (docs/architecture.md)")
endif()

# A test that stands for one this build cannot run: ctest lists it as skipped, with the reason.
function(trovalin_skipped_test name reason)
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "Skipped: ${reason}")
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "Skipped: ")
endfunction()

# A test that stands for one that needs the SDK.
function(trovalin_sdk_skipped_test name)
    trovalin_skipped_test(${name} "${TROVALIN_OPENVR_SDK_MISSING}")
endfunction()
