# The folder watcher and the hooks: their parts, and the batch front end's
# watch mode on a real scratch folder. Shorter time-outs than the default,
# since these tests wait for child processes and file-system events.
scenewatch_test(NAME watch_hooks_test SOURCES watch_hooks_test.cc LIBS scenewatch_batch TIMEOUT 120)
scenewatch_test(NAME watch_folder_test SOURCES watch_folder_test.cc LIBS scenewatch_batch TIMEOUT 120)

# The service unit, through systemd's verifier.
scenewatch_script_test(NAME watch_unit_test TIMEOUT 60
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/watch_unit_test.sh
          ${PROJECT_SOURCE_DIR}/contrib/systemd/scenewatch@.service $<TARGET_FILE:scenewatch-batch>)
set_tests_properties(watch_unit_test PROPERTIES SKIP_RETURN_CODE 77)

# The watch mode end to end, through the real executable.
scenewatch_test(NAME watch_run_test SOURCES watch_run_test.cc LIBS scenewatch_batch TIMEOUT 300)
target_compile_definitions(watch_run_test PRIVATE SCENEWATCH_SAMPLES="${PROJECT_SOURCE_DIR}/samples")
add_dependencies(watch_run_test scenewatch-batch)
