# The folder watcher's latency from a photograph's close to the start of its
# cycle, with inotify and with polling (a table, not a Google Benchmark).
add_executable(watch_latency watch_latency.cc)
target_link_libraries(watch_latency PRIVATE scenewatch_batch)
target_compile_definitions(watch_latency PRIVATE SCENEWATCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
set_target_properties(watch_latency PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
