# The folder watcher and the hooks: their parts, and the batch front end's
# watch mode on a real scratch folder.

# watch_test(NAME name SOURCES ... LIBS ... TIMEOUT seconds): like
# scenewatch_test, with a time-out on every case, since these tests wait for
# child processes and file-system events.
function(watch_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    SCENEWATCH_SHARED_DATA="${SCENEWATCH_SHARED_DATA}"
    SCENEWATCH_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data"
    SCENEWATCH_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

watch_test(NAME watch_hooks_test SOURCES watch_hooks_test.cc LIBS scenewatch_batch TIMEOUT 120)
watch_test(NAME watch_folder_test SOURCES watch_folder_test.cc LIBS scenewatch_batch TIMEOUT 120)

# The service unit, through systemd's verifier.
add_test(NAME watch_unit_test
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/watch_unit_test.sh
          ${CMAKE_SOURCE_DIR}/contrib/systemd/scenewatch@.service $<TARGET_FILE:scenewatch-batch>)
set_tests_properties(watch_unit_test PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)

# The watch mode end to end, through the real executable.
watch_test(NAME watch_run_test SOURCES watch_run_test.cc LIBS scenewatch_batch TIMEOUT 300)
target_compile_definitions(watch_run_test PRIVATE SCENEWATCH_SAMPLES="${CMAKE_SOURCE_DIR}/samples")
add_dependencies(watch_run_test scenewatch-batch)
