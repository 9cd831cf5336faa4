# The cycle's stages, their floors and the critical path on 1, 2 and all
# threads (a table, not a Google Benchmark).
add_executable(stage_table stage_table.cc)
target_link_libraries(stage_table PRIVATE scenewatch_core)
target_compile_definitions(stage_table PRIVATE SCENEWATCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
set_target_properties(stage_table PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
