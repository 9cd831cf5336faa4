# Matching and geometry: priority queue, kd-tree search, RANSAC homography.
scenewatch_test(NAME match_minpq_test SOURCES match_minpq_test.cc LIBS sift)
scenewatch_test(NAME match_kdtree_test SOURCES match_kdtree_test.cc LIBS sift)
scenewatch_test(NAME match_xform_test SOURCES match_xform_test.cc LIBS sift)
scenewatch_test(NAME match_real_test SOURCES match_real_test.cc LIBS sift OpenCV::imgcodecs)
