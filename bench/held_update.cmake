# The held-back update's take-back beside the model update.
scenewatch_bench(NAME held_update_bench SOURCES held_update_bench.cc LIBS scenewatch_core
  OpenCV::imgcodecs)
