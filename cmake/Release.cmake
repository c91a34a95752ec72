# What `cmake --install` and the release archives hold.
#
# TROVALIN_RELEASE ON (the default for a driver on a real radio, set by the linux-release and
# windows-release presets): the folder a person registers with SteamVR, as the archives ship it:
#   <prefix>/README.txt, install.md, install-driver (install-driver.cmd), trovalin_check[.exe]
#   <prefix>/trovalin_m9/driver.vrdrivermanifest, resources/input/*.json
#   <prefix>/trovalin_m9/bin/<platform>/ the driver library, the relay, Valve's OpenVR client
#       library from the SDK the build is pointed at and its license (openvr_api-LICENSE.txt)
# Our stand-in client library serves only the simulated runtime, so it never goes there, nor does
# anything else built for the tests (the simulated radio, the stand-in client core). Without the
# SDK the build and the tests still run, but installing or packaging stops with the reason.
#
# TROVALIN_RELEASE OFF (the simulator's builds): a copy of the staged driver folder, stand-in
# included, for the simulator and for development; it does not work in a real SteamVR.
#
# The radio the driver is built with decides the default: a driver on the simulated radio finds no
# accessory in a real SteamVR, a driver on BlueZ or the Windows Runtime relays no pose there with
# our stand-in. The option stays separate from the radio so that a developer can still install a
# BlueZ build the old way, without an SDK (-DTROVALIN_RELEASE=OFF).
set(_trovalin_release_default OFF)
if(NOT TROVALIN_BLE_BACKEND STREQUAL "sim")
    set(_trovalin_release_default ON)
endif()
option(TROVALIN_RELEASE
    "Install and package the release folder, with Valve's OpenVR client library (needs TROVALIN_OPENVR_SDK)"
    ${_trovalin_release_default})

if(NOT TROVALIN_RELEASE)
    # A driver built with another backend than the simulated radio leaves the radio's library
    # (staged for the tests) out.
    set(_trovalin_install_exclude)
    if(NOT TROVALIN_BLE_BACKEND STREQUAL "sim")
        set(_trovalin_install_exclude PATTERN "*trovalin_sim_radio*" EXCLUDE)
    endif()
    install(DIRECTORY "${TROVALIN_STAGE_DIR}" DESTINATION "." USE_SOURCE_PERMISSIONS
        ${_trovalin_install_exclude})
    return()
endif()

# The README's commands, as a person types them in the unpacked folder.
if(WIN32)
    set(TROVALIN_README_DRIVER_FOLDER "trovalin_m9\\")
    set(TROVALIN_README_INSTALL "install-driver.cmd")
    set(TROVALIN_README_CHECK "trovalin_check.exe")
    set(TROVALIN_README_RUN_INSTALL "install-driver.cmd")
    set(TROVALIN_README_RUN_CHECK "trovalin_check.exe")
    set(TROVALIN_README_RUN_UNINSTALL "install-driver.cmd /uninstall")
else()
    set(TROVALIN_README_DRIVER_FOLDER "trovalin_m9/")
    set(TROVALIN_README_INSTALL "install-driver")
    set(TROVALIN_README_CHECK "trovalin_check")
    set(TROVALIN_README_RUN_INSTALL "./install-driver")
    set(TROVALIN_README_RUN_CHECK "./trovalin_check")
    set(TROVALIN_README_RUN_UNINSTALL "./install-driver --uninstall")
endif()
if(WIN32)
    set(TROVALIN_RELEASE_SYSTEM win64)
    set(_trovalin_install_script "${PROJECT_SOURCE_DIR}/scripts/install-driver.cmd")
    set(_trovalin_readme_newlines CRLF)
else()
    set(TROVALIN_RELEASE_SYSTEM "linux-${CMAKE_SYSTEM_PROCESSOR}")
    set(_trovalin_install_script "${PROJECT_SOURCE_DIR}/scripts/install-driver")
    set(_trovalin_readme_newlines LF)
endif()
set(TROVALIN_RELEASE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-${TROVALIN_RELEASE_SYSTEM}")
set(TROVALIN_RELEASE_BIN "${TROVALIN_DRIVER_NAME}/bin/${TROVALIN_BIN_FOLDER}")
get_filename_component(TROVALIN_RELEASE_CLIENT_LIBRARY_NAME "${_trovalin_sdk_library_name}" NAME)
set(TROVALIN_RELEASE_CLIENT_LICENSE_NAME "openvr_api-LICENSE.txt")

set(TROVALIN_RELEASE_MISSING "")
if(NOT TROVALIN_OPENVR_SDK_FOUND)
    set(TROVALIN_RELEASE_MISSING "${TROVALIN_OPENVR_SDK_MISSING}")
elseif(NOT EXISTS "${TROVALIN_OPENVR_SDK_LICENSE}")
    set(TROVALIN_RELEASE_MISSING
        "the OpenVR SDK at ${TROVALIN_OPENVR_SDK} has no LICENSE, which ships with its library")
endif()

if(NOT TROVALIN_RELEASE_MISSING STREQUAL "")
    # Configured and built all the same, so that the tests run; the installation alone stops,
    # before it copies anything, and so does the archive, which CPack makes by installing.
    string(CONCAT _trovalin_refusal
        "The release folder holds Valve's OpenVR client library (${TROVALIN_RELEASE_CLIENT_LIBRARY_NAME}) "
        "beside the relay, and this build has none: ${TROVALIN_RELEASE_MISSING}. Configure the build "
        "again with -DTROVALIN_OPENVR_SDK=<folder of Valve's OpenVR SDK, with headers/, bin/ and LICENSE>, "
        "or with -DTROVALIN_RELEASE=OFF for a development copy with the simulator's stand-in, "
        "which does not work in a real SteamVR.")
    install(CODE "message(FATAL_ERROR [==[${_trovalin_refusal}]==])")
else()
    install(FILES "${TROVALIN_STAGE_DIR}/driver.vrdrivermanifest"
        DESTINATION "${TROVALIN_DRIVER_NAME}")
    install(DIRECTORY "${TROVALIN_STAGE_DIR}/resources" DESTINATION "${TROVALIN_DRIVER_NAME}")
    # The built files as they are: the relay already carries its install-time search path ($ORIGIN),
    # and install(TARGETS) would add the driver's import library on Windows.
    install(FILES "$<TARGET_FILE:driver_trovalin_m9>" DESTINATION "${TROVALIN_RELEASE_BIN}")
    install(PROGRAMS "$<TARGET_FILE:pose_relay>" DESTINATION "${TROVALIN_RELEASE_BIN}")
    install(FILES "${TROVALIN_OPENVR_SDK_LIBRARY}" DESTINATION "${TROVALIN_RELEASE_BIN}")
    install(FILES "${TROVALIN_OPENVR_SDK_LICENSE}" DESTINATION "${TROVALIN_RELEASE_BIN}"
        RENAME "${TROVALIN_RELEASE_CLIENT_LICENSE_NAME}")

    install(TARGETS trovalin_check RUNTIME DESTINATION ".")
    install(PROGRAMS "${_trovalin_install_script}" DESTINATION ".")
    get_filename_component(TROVALIN_RELEASE_SCRIPTS "${_trovalin_install_script}" NAME)
    configure_file("${PROJECT_SOURCE_DIR}/packaging/README.txt.in"
        "${CMAKE_BINARY_DIR}/packaging/README.txt" @ONLY NEWLINE_STYLE ${_trovalin_readme_newlines})
    install(FILES "${CMAKE_BINARY_DIR}/packaging/README.txt" DESTINATION ".")
    # The whole guide (SteamVR's log and the driver's lines in it, the check's options), which
    # README.txt points to.
    install(FILES "${PROJECT_SOURCE_DIR}/docs/install.md" DESTINATION ".")
endif()

# `cmake --build --preset <release preset> --target package`: <name>.tar.gz (Linux) or <name>.zip
# (Windows, zipped by the host's cpack) in the build folder, one top folder <name> inside; on
# Windows also the installer <name>-setup.exe, when NSIS is there (packaging/nsis: per user, the
# same files, registered with SteamVR through install-driver.cmd, an uninstaller in Windows' list
# of apps).
set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "${TROVALIN_RELEASE_NAME}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(TROVALIN_INSTALLER_NAME "")
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    find_program(TROVALIN_MAKENSIS makensis)
    if(TROVALIN_MAKENSIS)
        list(APPEND CPACK_GENERATOR NSIS)
        set(TROVALIN_INSTALLER_NAME "${TROVALIN_RELEASE_NAME}-setup.exe")
        set(CPACK_NSIS_EXECUTABLE "${TROVALIN_MAKENSIS}")
        # Our own script (packaging/nsis/NSIS.template.in), found by CPack on its module path.
        set(CPACK_MODULE_PATH "${PROJECT_SOURCE_DIR}/packaging/nsis")
        # The installer's own name; the zip keeps the plain one.
        set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/packaging/nsis/per_generator.cmake")
    else()
        message(STATUS "makensis not found: the release makes no installer (Debian package nsis)")
    endif()
else()
    set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_VERBATIM_VARIABLES ON)
include(CPack)
