# The photograph codecs against OpenCV's image-file module.
find_package(ZLIB REQUIRED)
scenewatch_test(NAME app_codec_test SOURCES app_codec_test.cc
  LIBS scenewatch_core OpenCV::imgcodecs ZLIB::ZLIB)

# The batch front end loads no image-file module.
if(TARGET scenewatch-batch)
  add_test(NAME batch_shared_objects
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/batch_shared_objects.sh $<TARGET_FILE:scenewatch-batch>)
  set_tests_properties(batch_shared_objects PROPERTIES TIMEOUT 60)
endif()
