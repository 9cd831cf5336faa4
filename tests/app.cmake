# Tests of the session core and the interactive tool.
scenewatch_test(NAME app_prompt_test SOURCES app_prompt_test.cc LIBS scenewatch_core OpenCV::imgcodecs)
scenewatch_test(NAME app_detect_test SOURCES app_detect_test.cc LIBS scenewatch_core OpenCV::imgcodecs)
scenewatch_test(NAME app_align_test SOURCES app_align_test.cc LIBS scenewatch_core OpenCV::imgcodecs)
scenewatch_test(NAME app_session_test SOURCES app_session_test.cc LIBS scenewatch_core OpenCV::imgcodecs)
scenewatch_test(NAME app_run_guarded_test SOURCES app_run_guarded_test.cc LIBS scenewatch_core OpenCV::imgcodecs)
scenewatch_test(NAME app_shared_data_test SOURCES app_shared_data_test.cc LIBS scenewatch_core OpenCV::imgcodecs)
scenewatch_test(NAME app_work_frame_test SOURCES app_work_frame_test.cc LIBS scenewatch_core)
scenewatch_test(NAME app_options_test SOURCES app_options_test.cc LIBS scenewatch_core)
scenewatch_test(NAME app_modes_test SOURCES app_modes_test.cc LIBS scenewatch_batch OpenCV::imgcodecs)
# The default behaviour byte for byte: the batch tool on the sample scene.
add_test(NAME batch_golden_test
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/batch_golden_test.sh $<TARGET_FILE:scenewatch-batch>
          ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/data/golden/sample-scene.sha256
          ${CMAKE_CURRENT_BINARY_DIR}/batch_golden_test)
set_tests_properties(batch_golden_test PROPERTIES TIMEOUT 300)
# The options test runs the interactive executable too.
add_dependencies(app_options_test scenewatch)

# End to end: the real tool in a virtual X display, driven by xdotool.
add_executable(app_window_check app_window_check.cc)
target_link_libraries(app_window_check PRIVATE OpenCV::imgproc OpenCV::imgcodecs)
set_target_properties(app_window_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
add_executable(app_window_display_check app_window_display_check.cc
  ${PROJECT_SOURCE_DIR}/app/window_display.cc)
target_link_libraries(app_window_display_check PRIVATE scenewatch_core OpenCV::highgui)
set_target_properties(app_window_display_check PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
scenewatch_script_test(NAME app_window_test TIMEOUT 300
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/app_window_test.sh $<TARGET_FILE:scenewatch>
          $<TARGET_FILE:app_window_check> ${CMAKE_CURRENT_SOURCE_DIR}/data/app
          ${CMAKE_CURRENT_BINARY_DIR}/app_window_test $<TARGET_FILE:app_window_display_check>)
