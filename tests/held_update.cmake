# The held-back update of the model after a photograph with an object.
scenewatch_test(NAME app_held_update_test SOURCES app_held_update_test.cc
  LIBS scenewatch_batch OpenCV::imgcodecs)
