# Run by CPack once the files are staged, before it builds the packages: writes libarraysum1's
# symbols file from the template packaging/symbols and the staged library, as dpkg-gensymbols does
# for a Debian source package. -c4 stops the packaging where the library exports a symbol more or
# less than the template lists, and prints the difference.
find_program(gensymbols dpkg-gensymbols REQUIRED)
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/libarraysum.so.*.*")
list(LENGTH staged count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "not one staged libarraysum.so.<version> under ${CPACK_TEMPORARY_DIRECTORY}: ${staged}")
endif()
execute_process(COMMAND ${gensymbols} -plibarraysum1 -v${CPACK_ARRAYSUM_DEBIAN_VERSION}
    -I${CPACK_ARRAYSUM_SYMBOLS_TEMPLATE} -e${staged} -O${CPACK_ARRAYSUM_SYMBOLS} -c4
  COMMAND_ERROR_IS_FATAL ANY)
