# Reliability: damaged model files (the fuzzer's regression corpus), faults
# while saving, damaged photographs and long runs of the batch front end.
option(SCENEWATCH_FUZZ "Build the libFuzzer targets (clang only; see scripts/fuzz)" OFF)
if(SCENEWATCH_FUZZ)
  add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/fuzz ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
endif()

add_library(reliability_support STATIC reliability_model_check.cc reliability_process.cc)
target_include_directories(reliability_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(reliability_support PUBLIC bgsub OpenCV::core GTest::gtest)
target_compile_definitions(reliability_support PRIVATE
  SCENEWATCH_BINARY_DIR="${PROJECT_BINARY_DIR}")

add_executable(reliability_saver reliability_saver.cc)
target_link_libraries(reliability_saver PRIVATE reliability_support)
set_target_properties(reliability_saver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

scenewatch_test(NAME reliability_model_test
  SOURCES reliability_model_test.cc
  LIBS reliability_support)

# The full-disk and read-only cases mount a small tmpfs: where that is
# refused (no root, no mount namespace) they skip, and say so.
scenewatch_test(NAME reliability_save_test
  SOURCES reliability_save_test.cc
  LIBS reliability_support
  MAY_SKIP "*FullDisk*:*ReadOnly*")
target_compile_definitions(reliability_save_test PRIVATE
  RELIABILITY_SAVER="$<TARGET_FILE:reliability_saver>")
add_dependencies(reliability_save_test reliability_saver)

# Through the real batch front end, when it is part of the build.
if(TARGET scenewatch-batch)
  scenewatch_test(NAME reliability_batch_test
    SOURCES reliability_batch_test.cc
    LIBS reliability_support OpenCV::imgproc OpenCV::imgcodecs
    MAY_SKIP "*FullDisk*:*ReadOnly*")
  target_compile_definitions(reliability_batch_test PRIVATE
    SCENEWATCH_BATCH="$<TARGET_FILE:scenewatch-batch>")
  add_executable(reliability_peak_rss reliability_peak_rss.cc)
  set_target_properties(reliability_peak_rss PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  target_compile_definitions(reliability_batch_test PRIVATE
    RELIABILITY_PEAK_RSS="$<TARGET_FILE:reliability_peak_rss>")
  add_dependencies(reliability_batch_test scenewatch-batch reliability_peak_rss)
endif()

# The reliability tests again under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer, in a build of their own inside this one
# (scripts/sanitize --quick). `make sanitize` runs every test that way.
if(NOT SCENEWATCH_ASAN AND NOT SCENEWATCH_UBSAN AND NOT SCENEWATCH_FUZZ)
  scenewatch_script_test(NAME reliability_sanitized TIMEOUT 3000
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/sanitize --quick ${PROJECT_BINARY_DIR}/sanitize-quick)
  # A high cost makes ctest start it first, beside the quick tests.
  set_tests_properties(reliability_sanitized PROPERTIES COST 10000)
endif()
