# Installation and the Debian package.
#
#   cmake --install build [--prefix DIR]   both tools, their manual pages,
#                                           the README and the copyright file
#   make package (cmake --build build --target package)
#                                           build/scenewatch_<version>_<arch>.deb
#
# The manual pages are made at build time from what each tool's --help and
# --version print, with help2man, so they never disagree with the tools.
include(GNUInstallDirs)

find_program(SCENEWATCH_HELP2MAN help2man)
if(SCENEWATCH_HELP2MAN)
  set(man_pages)
  foreach(tool_and_name
          "scenewatch|watch one scene through still photographs and report new objects"
          "scenewatch-batch|process photographs of one scene without a window")
    string(REPLACE "|" ";" parts "${tool_and_name}")
    list(GET parts 0 tool)
    list(GET parts 1 name)
    set(page ${PROJECT_BINARY_DIR}/man/${tool}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${SCENEWATCH_HELP2MAN} --no-info --no-discard-stderr "--name=${name}"
              --output=${page} $<TARGET_FILE:${tool}>
      DEPENDS ${tool}
      COMMENT "Manual page of ${tool}"
      VERBATIM)
    list(APPEND man_pages ${page})
  endforeach()
  add_custom_target(scenewatch_man_pages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "help2man not found: no manual pages (scripts/install-deps installs it)")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/contrib/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(SCENEWATCH_TOP_LEVEL)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME scenewatch)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "watches one scene through still photographs and reports new objects")
  set(CPACK_PACKAGE_DESCRIPTION
      "Aligns each photograph of a fixed scene to a reference, compares it with an adaptive\n"
      "per-pixel background model and reports when an object appears in the watched region.\n"
      "scenewatch is the interactive tool with a window; scenewatch-batch processes lists of\n"
      "photographs or watches a folder, without a window.")
  set(CPACK_PACKAGE_CONTACT "scenewatch maintainers <maintainers@users.noreply.c-seed-c54c3ab4.example>")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The run-time dependencies (OpenCV's modules, libpng, libjpeg, the C++
  # library) are read from the tools' shared objects by dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
endif()
