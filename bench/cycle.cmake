# One processing cycle of the session, stage by stage.
scenewatch_bench(NAME cycle_bench SOURCES cycle_bench.cc LIBS scenewatch_core OpenCV::imgcodecs)
