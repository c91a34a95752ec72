# The link option that makes a shared library name every symbol it needs, for the libraries that
# SteamVR or a client loads. Left out where clang's sanitizers are linked in: their runtimes go into
# the program only, and an instrumented library leaves the runtime's symbols to the program that
# loads it.
set(TROVALIN_LINK_NO_UNDEFINED "-Wl,--no-undefined")
if(TROVALIN_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(TROVALIN_LINK_NO_UNDEFINED "")
endif()
if(TROVALIN_SANITIZE)
    string(REPLACE ";" "," _sanitizers "${TROVALIN_SANITIZE}")
    add_compile_options(-fsanitize=${_sanitizers} -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${_sanitizers})
    if("undefined" IN_LIST TROVALIN_SANITIZE)
        add_compile_options(-fno-sanitize-recover=undefined)
    endif()
endif()
if(TROVALIN_FUZZ)
    # Coverage for libFuzzer in everything the targets call; only the targets link its main.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
