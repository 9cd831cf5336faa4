# The photograph codecs against OpenCV's image-file module.
find_package(ZLIB REQUIRED)
scenewatch_test(NAME app_codec_test SOURCES app_codec_test.cc
  LIBS scenewatch_core OpenCV::imgcodecs ZLIB::ZLIB)

# The own PNG encoder of the result images against libpng.
scenewatch_test(NAME app_png_rle_test SOURCES app_png_rle_test.cc LIBS scenewatch_core)

# The batch front end loads no image-file module.
if(TARGET scenewatch-batch)
  scenewatch_script_test(NAME batch_shared_objects TIMEOUT 60
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/batch_shared_objects.sh $<TARGET_FILE:scenewatch-batch>)
endif()
