# scenewatch-eval: accuracy of alignment and detection on real data with
# ground truth (make eval). Not a benchmark: it lands beside the bench/
# folder so that scripts/run-bench does not run it.
if(NOT TARGET scenewatch_eval_metrics)
  add_library(scenewatch_eval_metrics ${PROJECT_SOURCE_DIR}/bench/eval/eval_metrics.cc)
  target_include_directories(scenewatch_eval_metrics PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(scenewatch_eval_metrics PUBLIC OpenCV::core OpenCV::imgproc)
endif()
add_executable(scenewatch-eval ${CMAKE_CURRENT_SOURCE_DIR}/eval/eval_main.cc)
target_link_libraries(scenewatch-eval PRIVATE scenewatch_core scenewatch_eval_metrics OpenCV::imgcodecs)
set_target_properties(scenewatch-eval PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
