# Peak memory and model-file times of whole batch runs at 800 x 600 and
# 4000 x 3000, with the check of the memory bound (a table, not a Google
# Benchmark).
add_executable(model_memory model_memory.cc)
target_link_libraries(model_memory PRIVATE bgsub OpenCV::imgproc OpenCV::imgcodecs)
target_compile_definitions(model_memory PRIVATE
  SCENEWATCH_SHARED_DATA="${SCENEWATCH_SHARED_DATA}"
  SCENEWATCH_BATCH="$<TARGET_FILE:scenewatch-batch>")
set_target_properties(model_memory PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(model_memory scenewatch-batch)
