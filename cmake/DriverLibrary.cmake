# Code that ends up in the driver library, which SteamVR loads and unloads: only what the library
# exports leaves it (hidden visibility, inline functions included), and with GCC on ELF
# function-local statics do not become process-wide unique symbols, which would pin the library
# in memory and share state between loads.
function(trovalin_driver_library_code target)
    set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32)
        target_compile_options(${target} PRIVATE -fno-gnu-unique)
    endif()
endfunction()
