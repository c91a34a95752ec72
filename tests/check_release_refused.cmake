# A release build without Valve's SDK: configures SOURCE_DIR into OUT/build as the release presets
# do (GENERATOR, TOOLCHAIN if any, BACKEND) but with no SDK, and without the tests, then expects
# the configuration to succeed and both the installation and the archive to stop with the reason
# and the variable to set, having copied nothing.
cmake_minimum_required(VERSION 3.25)
foreach(variable SOURCE_DIR OUT GENERATOR BACKEND)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "${variable} is not set")
    endif()
endforeach()
set(build "${OUT}/build")
set(prefix "${OUT}/prefix")
file(REMOVE_RECURSE "${OUT}")

set(toolchain)
if(TOOLCHAIN)
    set(toolchain "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}" -G "${GENERATOR}"
        ${toolchain} -DCMAKE_BUILD_TYPE=Release "-DTROVALIN_BLE_BACKEND=${BACKEND}"
        -DTROVALIN_RELEASE=ON "-DTROVALIN_OPENVR_SDK=" -DTROVALIN_BUILD_TESTS=OFF
        -DTROVALIN_BUILD_BENCHMARKS=OFF
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "a release build without the SDK must still configure:\n${output}")
endif()

# What the refusal must say: why, and what to set.
set(reason "no OpenVR SDK: TROVALIN_OPENVR_SDK is empty")
set(remedy "-DTROVALIN_OPENVR_SDK=<folder of Valve's OpenVR SDK")

set(failures)
foreach(step install package)
    if(step STREQUAL "install")
        set(command "${CMAKE_COMMAND}" --install "${build}" --prefix "${prefix}")
    else()
        # cpack installs into a folder of its own and archives it; the package target runs this
        # after building, which the refusal does not depend on.
        get_filename_component(bin "${CMAKE_COMMAND}" DIRECTORY)
        set(command "${bin}/cpack" --config "${build}/CPackConfig.cmake" -B "${OUT}/package")
    endif()
    execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE output
        ERROR_VARIABLE output)
    string(REGEX REPLACE "[ \t\r\n]+" " " flat "${output}")
    if(result EQUAL 0)
        list(APPEND failures "${step} succeeded without the SDK")
    endif()
    string(FIND "${flat}" "${reason}" at_reason)
    string(FIND "${flat}" "${remedy}" at_remedy)
    if(at_reason EQUAL -1 OR at_remedy EQUAL -1)
        list(APPEND failures "${step} did not say why and what to set:\n${output}")
    endif()
endforeach()
file(GLOB_RECURSE installed "${prefix}/*")
file(GLOB archives "${OUT}/package/*.tar.gz" "${OUT}/package/*.zip")
if(installed OR archives)
    list(APPEND failures "files were made all the same: ${installed} ${archives}")
endif()

if(failures)
    list(JOIN failures "\n" text)
    message(FATAL_ERROR "${text}")
endif()
message(STATUS "without the SDK the release configures, and installing and packaging refuse")
