scenewatch_bench(NAME bgsub_bench SOURCES bgsub_bench.cc LIBS bgsub OpenCV::imgcodecs)
