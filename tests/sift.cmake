# Feature extraction: the detector's stages on hand-made inputs, and the
# entry point on real photographs.
scenewatch_test(NAME sift_stages_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sift_stages_test.cc
  LIBS sift)
scenewatch_test(NAME sift_extract_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sift_extract_test.cc
  LIBS sift OpenCV::imgcodecs)
scenewatch_test(NAME sift_utils_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sift_utils_test.cc
  LIBS sift)
scenewatch_test(NAME sift_workspace_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sift_workspace_test.cc
  LIBS sift OpenCV::imgcodecs OpenCV::imgproc)
scenewatch_test(NAME sift_memory_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sift_memory_test.cc
  LIBS sift OpenCV::imgcodecs OpenCV::imgproc)
scenewatch_test(NAME sift_golden_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sift_golden_test.cc
  LIBS sift OpenCV::imgcodecs OpenCV::imgproc)
scenewatch_test(NAME sift_inverse_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sift_inverse_test.cc
  LIBS sift OpenCV::imgcodecs)
