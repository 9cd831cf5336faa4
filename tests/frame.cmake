# The working frame through the batch front end, on the sample scene and on
# camera-sized photographs made from the shared ones.
scenewatch_test(NAME batch_frame_test SOURCES batch_frame_test.cc
  LIBS scenewatch_batch scenewatch_core OpenCV::imgcodecs)
target_compile_definitions(batch_frame_test PRIVATE SCENEWATCH_SAMPLES="${PROJECT_SOURCE_DIR}/samples")
