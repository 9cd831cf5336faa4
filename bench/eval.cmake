# scenewatch-eval: accuracy of alignment and detection on real data with
# ground truth (make eval). Not a benchmark: it lands beside the bench/
# folder so that scripts/run-bench does not run it.
add_executable(scenewatch-eval ${CMAKE_CURRENT_SOURCE_DIR}/eval/eval_main.cc)
target_link_libraries(scenewatch-eval PRIVATE scenewatch_core)
set_target_properties(scenewatch-eval PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
