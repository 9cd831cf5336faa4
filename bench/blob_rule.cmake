# Counting by blob: what the blob rule adds to the detection step.
scenewatch_bench(NAME blob_rule_bench SOURCES blob_rule_bench.cc LIBS scenewatch_core
  OpenCV::imgcodecs)
