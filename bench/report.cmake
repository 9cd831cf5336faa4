# What the run report costs the processing cycle.
scenewatch_bench(NAME report_bench SOURCES report_bench.cc LIBS scenewatch_core OpenCV::imgcodecs)
