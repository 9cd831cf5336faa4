# The cycle's stages, their floors and the critical path on 1, 2 and all
# threads (a table, not a Google Benchmark).
add_executable(stage_table stage_table.cc)
target_link_libraries(stage_table PRIVATE scenewatch_core)
target_compile_definitions(stage_table PRIVATE SCENEWATCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
set_target_properties(stage_table PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)

# Camera JPEGs worked at 1024 x 768 against 1024 x 768 JPEGs (a table).
add_executable(worksize_table worksize_table.cc)
target_link_libraries(worksize_table PRIVATE scenewatch_core OpenCV::imgcodecs)
target_compile_definitions(worksize_table PRIVATE SCENEWATCH_SHARED_DATA="${SCENEWATCH_SHARED_DATA}")
set_target_properties(worksize_table PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
