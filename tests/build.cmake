# The build and the package: the project as another project's subdirectory,
# with the include folders that keep the libraries apart; the libraries
# cross-built for 64-bit ARM; the installation and the Debian package,
# installed into a scratch root.
scenewatch_script_test(NAME build_as_subdirectory
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/build_subproject_test.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/subproject-scratch
  TIMEOUT 300)
scenewatch_script_test(NAME package_installs_into_a_scratch_root
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package_install_test.sh ${PROJECT_BINARY_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/package-scratch ${PROJECT_VERSION}
  TIMEOUT 600)

# The configure step of the ARM build finds the libraries the host build
# found (they are never linked there) and the host's jconfig.h.
find_file(SCENEWATCH_JCONFIG_H jconfig.h REQUIRED)
scenewatch_script_test(NAME libraries_build_for_aarch64
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cross_build_test.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/aarch64-scratch ${SCENEWATCH_JCONFIG_H}
          OpenCV_core_LIBRARY=${OpenCV_core_LIBRARY}
          OpenCV_imgproc_LIBRARY=${OpenCV_imgproc_LIBRARY}
          OpenCV_imgcodecs_LIBRARY=${OpenCV_imgcodecs_LIBRARY}
          OpenCV_highgui_LIBRARY=${OpenCV_highgui_LIBRARY}
          PNG_LIBRARY=${PNG_LIBRARY_RELEASE} JPEG_LIBRARY=${JPEG_LIBRARY_RELEASE}
          ZLIB_LIBRARY=${ZLIB_LIBRARY_RELEASE}
  TIMEOUT 600)
