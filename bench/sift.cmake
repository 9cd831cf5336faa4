# Feature extraction speed against the floor of building the pyramids alone.
scenewatch_bench(NAME sift_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sift_bench.cc
  LIBS sift OpenCV::imgcodecs)
