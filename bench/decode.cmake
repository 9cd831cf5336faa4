# Decoding camera JPEGs for a working size.
scenewatch_bench(NAME decode_bench SOURCES decode_bench.cc LIBS scenewatch_core OpenCV::imgcodecs)
