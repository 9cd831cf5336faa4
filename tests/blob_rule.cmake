# Counting by blob: the blobs of the processed mask mostly outside the region.
scenewatch_test(NAME app_blob_rule_test SOURCES app_blob_rule_test.cc
  LIBS scenewatch_core OpenCV::imgcodecs)
