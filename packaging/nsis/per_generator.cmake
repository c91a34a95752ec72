# Read by cpack once per generator. The installer is <release name>-setup.exe, beside the zip, and
# takes the files without the archives' top folder: they go into the folder chosen.
if(CPACK_GENERATOR STREQUAL "NSIS")
    set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}-setup")
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()
