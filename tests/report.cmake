# The run report: the page writer and whole reports from real sessions.
scenewatch_test(NAME report_test SOURCES report_test.cc LIBS scenewatch_core OpenCV::imgcodecs)

# The demo's report in Debian's headless Chromium (scripts/install-deps
# installs chromium and nodejs).
scenewatch_script_test(NAME report_browser_test TIMEOUT 600
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/report_browser_test.sh ${PROJECT_BINARY_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/report_browser_test)

# The batch front end's --report.
scenewatch_test(NAME report_batch_test SOURCES report_batch_test.cc LIBS scenewatch_batch)
target_compile_definitions(report_batch_test PRIVATE SCENEWATCH_SAMPLES="${PROJECT_SOURCE_DIR}/samples")

# The report of a watched folder, through the real executable.
scenewatch_test(NAME report_watch_test SOURCES report_watch_test.cc LIBS scenewatch_batch)
target_compile_definitions(report_watch_test PRIVATE SCENEWATCH_SAMPLES="${PROJECT_SOURCE_DIR}/samples")
add_dependencies(report_watch_test scenewatch-batch)
