# Run by CPack after it has built the packages: completes each -dbgsym package the way debhelper
# makes one, which CMake 3.25's DEB generator does not. Its md5sums list the files by their paths
# in the package (CPack writes its staging paths), the .debug files are not executable, the
# documentation directory is a link to the package's that the symbols are of (for its copyright
# and changelog), and the package is Multi-Arch: same where that package is.
find_program(dpkg_deb dpkg-deb REQUIRED)
foreach(ddeb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT ddeb MATCHES "/([^/_]+)-dbgsym_([^/]+)\\.ddeb$")
    continue()
  endif()
  set(package ${CMAKE_MATCH_1})
  get_filename_component(directory ${ddeb} DIRECTORY)
  set(tree ${ddeb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${dpkg_deb} --raw-extract ${ddeb} ${tree} COMMAND_ERROR_IS_FATAL ANY)

  file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/usr/*)
  set(md5sums "")
  foreach(file IN LISTS debug_files)
    file(CHMOD ${tree}/${file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 ${tree}/${file} md5)
    string(APPEND md5sums "${md5}  ${file}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${md5sums}")
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${package} ${tree}/usr/share/doc/${package}-dbgsym SYMBOLIC)

  execute_process(COMMAND ${dpkg_deb} --field ${directory}/${package}_${CMAKE_MATCH_2}.deb Multi-Arch
    OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(multiarch)
    file(READ ${tree}/DEBIAN/control control)
    string(REPLACE "\nSection: " "\nMulti-Arch: ${multiarch}\nSection: " control "${control}")
    file(WRITE ${tree}/DEBIAN/control "${control}")
  endif()

  execute_process(COMMAND ${dpkg_deb} --root-owner-group --build ${tree} ${ddeb}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
