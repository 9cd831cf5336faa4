# The result images' PNG encoding: the own encoder against libpng.
scenewatch_bench(NAME png_bench SOURCES png_bench.cc LIBS scenewatch_core)
