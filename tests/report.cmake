# The run report: the page writer and whole reports from real sessions.
scenewatch_test(NAME report_test SOURCES report_test.cc LIBS scenewatch_core OpenCV::imgcodecs)
