# The batch front end, the bundled sample scene and the program that makes it.

# Makes samples/scene from the two Debian photographs (see samples/README.md).
add_executable(scenewatch-make-scene ${CMAKE_SOURCE_DIR}/samples/make_scene.cc)
target_link_libraries(scenewatch-make-scene PRIVATE OpenCV::core OpenCV::imgproc OpenCV::imgcodecs)

scenewatch_test(NAME batch_test SOURCES batch_test.cc LIBS scenewatch_batch scenewatch_core)
target_compile_definitions(batch_test PRIVATE
  SCENEWATCH_SAMPLES="${CMAKE_SOURCE_DIR}/samples"
  SCENEWATCH_MAKE_SCENE="$<TARGET_FILE:scenewatch-make-scene>")
# The tests run the real executables too.
add_dependencies(batch_test scenewatch-batch scenewatch-make-scene)
