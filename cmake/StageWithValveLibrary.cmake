# Brings a copy of the staged driver folder up to date, with Valve's client library in place of the
# file of its name; run at build time by the trovalin_sdk_stage target.
#   cmake -DFROM=<staged folder> -DTO=<copy> -DLIBRARY=<Valve's library> -DBIN=<bin/<platform>>
#         -P StageWithValveLibrary.cmake
# Only what differs is written and only what is no longer staged is removed: tests may be running
# the copy's programs while a build runs (the release tests build the package target), so the copy
# is never taken away and written again as a whole.
cmake_minimum_required(VERSION 3.25)
foreach(_name FROM TO LIBRARY BIN)
    if(NOT DEFINED ${_name})
        message(FATAL_ERROR "StageWithValveLibrary.cmake needs -D${_name}=...")
    endif()
endforeach()

get_filename_component(_library_name "${LIBRARY}" NAME)
set(_library_entry "${BIN}/${_library_name}")

file(GLOB_RECURSE _staged RELATIVE "${FROM}" "${FROM}/*")
list(APPEND _staged "${_library_entry}")
list(REMOVE_DUPLICATES _staged)
foreach(_entry IN LISTS _staged)
    set(_source "${FROM}/${_entry}")
    if(_entry STREQUAL _library_entry)
        set(_source "${LIBRARY}")
    endif()
    get_filename_component(_folder "${TO}/${_entry}" DIRECTORY)
    file(MAKE_DIRECTORY "${_folder}")
    file(COPY_FILE "${_source}" "${TO}/${_entry}" ONLY_IF_DIFFERENT)
endforeach()

file(GLOB_RECURSE _copied RELATIVE "${TO}" "${TO}/*")
foreach(_entry IN LISTS _copied)
    if(NOT _entry IN_LIST _staged)
        file(REMOVE "${TO}/${_entry}")
    endif()
endforeach()
