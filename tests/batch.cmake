# The batch front end, the bundled sample scene and the program that makes it.

# Makes samples/scene from the two Debian photographs (see samples/README.md).
add_executable(scenewatch-make-scene ${PROJECT_SOURCE_DIR}/samples/make_scene.cc)
target_link_libraries(scenewatch-make-scene PRIVATE OpenCV::core OpenCV::imgproc OpenCV::imgcodecs)

# The real executables run through the reliability tests' bounded process
# runner, so a run that hangs fails with a message.
scenewatch_test(NAME batch_test SOURCES batch_test.cc
  LIBS scenewatch_batch scenewatch_core OpenCV::imgcodecs reliability_support)
target_compile_definitions(batch_test PRIVATE
  SCENEWATCH_SAMPLES="${PROJECT_SOURCE_DIR}/samples"
  SCENEWATCH_MAKE_SCENE="$<TARGET_FILE:scenewatch-make-scene>")
# The tests run the real executables too.
add_dependencies(batch_test scenewatch-batch scenewatch-make-scene)

# The measures behind `make eval` (the program itself is in the bench build).
if(NOT TARGET scenewatch_eval_metrics)
  add_library(scenewatch_eval_metrics ${PROJECT_SOURCE_DIR}/bench/eval/eval_metrics.cc)
  target_include_directories(scenewatch_eval_metrics PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(scenewatch_eval_metrics PUBLIC OpenCV::core OpenCV::imgproc)
endif()
scenewatch_test(NAME batch_eval_test SOURCES batch_eval_test.cc
  LIBS scenewatch_eval_metrics OpenCV::imgcodecs)
