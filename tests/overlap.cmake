# The cycle's work beside the model file's save or restore.
scenewatch_test(NAME app_overlap_test SOURCES app_overlap_test.cc LIBS scenewatch_core)
