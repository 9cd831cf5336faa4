# Matching stage: kd-tree build, all two-neighbour queries and RANSAC, on 1 thread and all threads.
scenewatch_bench(NAME match_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/match_bench.cc
  LIBS sift OpenCV::imgcodecs)
