# Start-up of the batch front end against a program that links OpenCV core
# only (a table, not a Google Benchmark).
add_executable(core_only_version core_only_version.cc)
target_link_libraries(core_only_version PRIVATE OpenCV::core)
# Beside the benchmarks, not among them (scripts/run-bench runs bench/*).
set_target_properties(core_only_version PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench/tools)
add_executable(startup_bench startup_bench.cc)
target_compile_definitions(startup_bench PRIVATE
  SCENEWATCH_BATCH="$<TARGET_FILE:scenewatch-batch>"
  SCENEWATCH_CORE_ONLY="$<TARGET_FILE:core_only_version>")
set_target_properties(startup_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
add_dependencies(startup_bench scenewatch-batch core_only_version)
