# Makes the release folder of the build BUILD_DIR as a person gets it, and checks what is in it.
#   MODE=install: `cmake --install BUILD_DIR --prefix OUT`; the folder is OUT.
#   MODE=archive: `cmake --build BUILD_DIR --target package`, then ARCHIVE (in BUILD_DIR) unpacked
#                 into OUT; the folder is its one top folder, named as the archive.
# Then the folder must hold exactly the agreed files (FILES, comma-separated paths relative to it),
# nothing built for the tests, Valve's client library and license byte for byte as in the SDK
# (SDK_LIBRARY, SDK_LICENSE, installed as CLIENT_LIBRARY and CLIENT_LICENSE), a relay that loads
# that library from beside itself, and executables (EXECUTABLES) that can be run.
# WINDOWS: PE files, read with OBJDUMP; otherwise ELF files, read with READELF. VERSION: the
# project version that `pose_relay --version` prints, run through RUNNER (comma-separated, the
# emulator of a cross build: Wine) if given.
cmake_minimum_required(VERSION 3.25)
foreach(variable MODE BUILD_DIR OUT FILES SDK_LIBRARY SDK_LICENSE CLIENT_LIBRARY CLIENT_LICENSE
        RELAY EXECUTABLES VERSION)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "${variable} is not set")
    endif()
endforeach()
string(REPLACE "," ";" expected "${FILES}")
string(REPLACE "," ";" executables "${EXECUTABLES}")
set(failures)

file(REMOVE_RECURSE "${OUT}")
if(MODE STREQUAL "install")
    execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${OUT}"
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed:\n${output}")
    endif()
    set(tree "${OUT}")
elseif(MODE STREQUAL "archive")
    if(NOT DEFINED ARCHIVE)
        message(FATAL_ERROR "ARCHIVE is not set")
    endif()
    file(REMOVE "${BUILD_DIR}/${ARCHIVE}")
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --target package
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0 OR NOT EXISTS "${BUILD_DIR}/${ARCHIVE}")
        message(FATAL_ERROR "cmake --build ${BUILD_DIR} --target package made no ${ARCHIVE}:\n${output}")
    endif()
    file(MAKE_DIRECTORY "${OUT}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${BUILD_DIR}/${ARCHIVE}"
        WORKING_DIRECTORY "${OUT}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "cannot unpack ${ARCHIVE}")
    endif()
    string(REGEX REPLACE "\\.(tar\\.gz|zip)$" "" top "${ARCHIVE}")
    file(GLOB entries RELATIVE "${OUT}" "${OUT}/*")
    if(NOT entries STREQUAL top)
        message(FATAL_ERROR "${ARCHIVE} must hold one folder, ${top}, not: ${entries}")
    endif()
    set(tree "${OUT}/${top}")
else()
    message(FATAL_ERROR "MODE must be install or archive, not ${MODE}")
endif()

# Exactly the agreed files; anything built for the tests is named as such.
file(GLOB_RECURSE present LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/*")
foreach(file IN LISTS expected)
    if(NOT file IN_LIST present)
        list(APPEND failures "missing: ${file}")
    endif()
endforeach()
foreach(file IN LISTS present)
    if(file MATCHES "trovalin_sim_radio|vrclient")
        list(APPEND failures "a test stand-in: ${file}")
    elseif(NOT file IN_LIST expected)
        list(APPEND failures "not part of the release: ${file}")
    endif()
endforeach()

# Valve's library and its license as the SDK has them: never our stand-in, which has the same name.
foreach(pair "${CLIENT_LIBRARY}=${SDK_LIBRARY}" "${CLIENT_LICENSE}=${SDK_LICENSE}")
    string(REGEX MATCH "^([^=]+)=(.+)$" _ "${pair}")
    set(shipped "${tree}/${CMAKE_MATCH_1}")
    set(original "${CMAKE_MATCH_2}")
    if(EXISTS "${shipped}")
        file(SHA256 "${shipped}" shipped_hash)
        file(SHA256 "${original}" original_hash)
        if(NOT shipped_hash STREQUAL original_hash)
            list(APPEND failures "${CMAKE_MATCH_1} is not the SDK's ${original}")
        endif()
    endif()
endforeach()

# The relay loads the client library by its plain name from its own folder.
get_filename_component(client_name "${CLIENT_LIBRARY}" NAME)
set(relay "${tree}/${RELAY}")
if(EXISTS "${relay}")
    if(WINDOWS)
        execute_process(COMMAND "${OBJDUMP}" -p "${relay}" OUTPUT_VARIABLE dump RESULT_VARIABLE result)
        string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
        if(NOT result EQUAL 0 OR NOT "DLL Name: ${client_name}" IN_LIST imports)
            list(APPEND failures "${RELAY} does not import ${client_name}: ${imports}")
        endif()
    else()
        execute_process(COMMAND "${READELF}" -d -W "${relay}" OUTPUT_VARIABLE dump
            RESULT_VARIABLE result)
        if(NOT result EQUAL 0 OR NOT dump MATCHES "\\(NEEDED\\)[^\n]*\\[${client_name}\\]")
            list(APPEND failures "${RELAY} does not need ${client_name}")
        endif()
        if(NOT dump MATCHES "\\((RUNPATH|RPATH)\\)[^\n]*\\[\\$ORIGIN\\]")
            list(APPEND failures "${RELAY} does not look for its libraries beside itself ($ORIGIN)")
        endif()
    endif()
endif()

foreach(file IN LISTS executables)
    set(path "${tree}/${file}")
    if(NOT EXISTS "${path}")
        continue()
    endif()
    if(NOT WINDOWS)
        execute_process(COMMAND test -x "${path}" RESULT_VARIABLE result)
        if(NOT result EQUAL 0)
            list(APPEND failures "not executable: ${file}")
        endif()
    endif()
endforeach()

# The relay as shipped, on Valve's library: it starts and says its version.
if(EXISTS "${relay}")
    string(REPLACE "," ";" runner "${RUNNER}")
    execute_process(COMMAND ${runner} "${relay}" --version OUTPUT_VARIABLE said
        RESULT_VARIABLE result)
    string(STRIP "${said}" said)
    if(NOT result EQUAL 0 OR NOT said STREQUAL "pose_relay ${VERSION}")
        list(APPEND failures "${RELAY} --version said (${result}): ${said}")
    endif()
endif()

if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "The release folder ${tree} is not as agreed:\n  ${text}")
endif()
list(LENGTH present count)
message(STATUS "${tree}: the ${count} agreed files, Valve's client library beside the relay")
