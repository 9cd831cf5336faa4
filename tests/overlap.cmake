# The cycle's work beside the model file's save or restore, and the photograph
# read ahead meanwhile.
scenewatch_test(NAME app_overlap_test SOURCES app_overlap_test.cc LIBS scenewatch_core)
scenewatch_test(NAME app_read_ahead_test SOURCES app_read_ahead_test.cc LIBS scenewatch_core)
# Result images written over the last cycle's without truncating them.
scenewatch_test(NAME app_replaced_files_test SOURCES app_replaced_files_test.cc LIBS scenewatch_core)
