# The Windows build with MinGW-w64: self-contained binaries, and programs run through Wine.

# libgcc, libstdc++ and winpthread linked in, so that nothing but system DLLs (and openvr_api.dll
# for the relay) has to sit beside the binaries.
add_link_options(-static)
# C99 printf formats (%zu and friends) rather than the old msvcrt ones.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 __USE_MINGW_ANSI_STDIO=1)

if(CMAKE_CROSSCOMPILING)
    # Test programs run under Wine, in a private prefix inside the build folder, their output
    # handed over through files (see run-under-wine).
    find_program(TROVALIN_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
    if(NOT TROVALIN_WINE)
        message(FATAL_ERROR "Wine is needed to run the Windows tests (Debian package wine64)")
    endif()
    # Without its preloader, Wine cannot hold the low addresses a Windows process needs before
    # Linux places the loader's own mappings, and now and then a program fails to start ("failed
    # to map the shared user data"): a test would fail at random.
    file(REAL_PATH "${TROVALIN_WINE}" _wine_loader)
    if(NOT EXISTS "${_wine_loader}-preloader")
        message(FATAL_ERROR "Wine's preloader ${_wine_loader}-preloader is missing: without it "
                            "Wine now and then fails to start a program (Debian package "
                            "wine64-preloader)")
    endif()
    set(TROVALIN_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
    set(CMAKE_CROSSCOMPILING_EMULATOR
        ${CMAKE_COMMAND} -E env WINEPREFIX=${TROVALIN_WINEPREFIX} WINEDEBUG=-all
        ${CMAKE_CURRENT_LIST_DIR}/run-under-wine ${TROVALIN_WINE})
endif()

# The linker: GNU ld, the toolchain's own, or lld. With debug information GNU ld takes 8 to 20 s
# for each program (check_program_test.exe: 14.7 s), lld a tenth of a second; the windows preset
# links its ~45 test programs with lld, the release presets keep GNU ld for what ships. Debian's
# MinGW GCC is built for GNU ld and ignores -fuse-ld, so lld comes in through -B, in the place of
# collect2 (cmake/mingw-lld-collect2.in).
set(TROVALIN_MINGW_LINKER bfd CACHE STRING "MinGW linker: bfd (GNU ld) or lld")
set_property(CACHE TROVALIN_MINGW_LINKER PROPERTY STRINGS bfd lld)
if(TROVALIN_MINGW_LINKER STREQUAL "lld")
    find_program(TROVALIN_LLD NAMES ld.lld-14 ld.lld NO_CMAKE_FIND_ROOT_PATH)
    if(NOT TROVALIN_LLD)
        message(FATAL_ERROR "TROVALIN_MINGW_LINKER=lld needs ld.lld (Debian package lld-14)")
    endif()
    set(_collect2_folder "${CMAKE_BINARY_DIR}/mingw-lld")
    configure_file("${CMAKE_CURRENT_LIST_DIR}/mingw-lld-collect2.in" "${_collect2_folder}/collect2"
        @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
        WORLD_READ WORLD_EXECUTE)
    add_link_options("-B${_collect2_folder}/")
elseif(NOT TROVALIN_MINGW_LINKER STREQUAL "bfd")
    message(FATAL_ERROR "TROVALIN_MINGW_LINKER must be bfd or lld, not '${TROVALIN_MINGW_LINKER}'")
endif()

# GoogleTest has no MinGW package: build it from the sources Debian installs.
set(TROVALIN_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")

# nlohmann-json and CLI11 are header-only; Debian installs them for the native compiler only, so
# the Windows build uses a private copy of their headers rather than all of /usr/include.
set(_header_copy "${CMAKE_BINARY_DIR}/third_party/include")
if(EXISTS /usr/include/nlohmann/json.hpp)
    file(COPY /usr/include/nlohmann DESTINATION "${_header_copy}")
    add_library(nlohmann_json_headers INTERFACE)
    target_include_directories(nlohmann_json_headers SYSTEM INTERFACE "${_header_copy}")
    add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json_headers)
endif()
if(EXISTS /usr/include/CLI/CLI.hpp)
    file(COPY /usr/include/CLI DESTINATION "${_header_copy}")
    add_library(cli11_headers INTERFACE)
    target_include_directories(cli11_headers SYSTEM INTERFACE "${_header_copy}")
    add_library(CLI11::CLI11 ALIAS cli11_headers)
endif()

# Every program runs with UTF-8 as its active code page (cmake/utf8-code-page.manifest): its
# arguments arrive as UTF-8 and its narrow strings reach the system as UTF-8, so a folder whose
# name has letters outside the user's ANSI code page passes through unchanged. Libraries are left
# alone: the driver runs in SteamVR's process, with SteamVR's code page, and calls the wide
# functions itself.
set(_manifest_object "${CMAKE_BINARY_DIR}/utf8-code-page.res.o")
execute_process(
    COMMAND ${CMAKE_RC_COMPILER} -O coff -i "${CMAKE_CURRENT_LIST_DIR}/utf8-code-page.rc"
            -o "${_manifest_object}"
    WORKING_DIRECTORY "${CMAKE_CURRENT_LIST_DIR}"
    RESULT_VARIABLE _manifest_result ERROR_VARIABLE _manifest_error)
if(NOT _manifest_result EQUAL 0)
    message(FATAL_ERROR "windres cannot compile the programs' manifest: ${_manifest_error}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_LIST_DIR}/utf8-code-page.rc" "${CMAKE_CURRENT_LIST_DIR}/utf8-code-page.manifest")
# A program that stands in for one of another maker (SteamVR's server) opts out with the target
# property TROVALIN_ANSI_CODE_PAGE.
add_link_options("$<$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<NOT:$<BOOL:$<TARGET_PROPERTY:TROVALIN_ANSI_CODE_PAGE>>>>:${_manifest_object}>")
