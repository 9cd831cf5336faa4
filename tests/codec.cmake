# The photograph codecs against OpenCV's image-file module.
find_package(ZLIB REQUIRED)
scenewatch_test(NAME app_codec_test SOURCES app_codec_test.cc
  LIBS scenewatch_core OpenCV::imgcodecs ZLIB::ZLIB)
