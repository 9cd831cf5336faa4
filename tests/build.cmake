# The build and the package: the project as another project's subdirectory,
# with the include folders that keep the libraries apart; the installation
# and the Debian package, installed into a scratch root.
scenewatch_script_test(NAME build_as_subdirectory
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/build_subproject_test.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/subproject-scratch
  TIMEOUT 300)
scenewatch_script_test(NAME package_installs_into_a_scratch_root
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package_install_test.sh ${PROJECT_BINARY_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/package-scratch ${PROJECT_VERSION}
  TIMEOUT 600)
