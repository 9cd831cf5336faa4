scenewatch_test(NAME bgsub_model_test SOURCES bgsub_model_test.cc LIBS bgsub OpenCV::imgcodecs)
scenewatch_test(NAME bgsub_file_test SOURCES bgsub_file_test.cc LIBS bgsub OpenCV::imgcodecs)
# The reference update in the tests is compared bit for bit with the
# library's: both are built without fused multiply-adds.
target_compile_options(bgsub_model_test PRIVATE -ffp-contract=off)
scenewatch_test(NAME bgsub_document_test SOURCES bgsub_document_test.cc LIBS bgsub OpenCV::imgcodecs OpenCV::imgproc)
# The vector encoders' and packing loops' cases skip on a processor without
# them (and say so).
scenewatch_test(NAME bgsub_stream_test SOURCES bgsub_stream_test.cc LIBS bgsub OpenCV::imgcodecs OpenCV::imgproc
  MAY_SKIP "Base64Encoders.Ssse3*:Base64Encoders.Avx512Vbmi*:PackedModel.VectorLoops*")
# The vector loop's tests skip on a processor without it (and say so).
scenewatch_test(NAME bgsub_vector_test SOURCES bgsub_vector_test.cc LIBS bgsub OpenCV::imgcodecs OpenCV::imgproc
  TIMEOUT 300 MAY_SKIP "*BgSubVectorLoop.SameBytes*")
scenewatch_test(NAME bgsub_reader_test SOURCES bgsub_reader_test.cc LIBS bgsub OpenCV::imgcodecs OpenCV::imgproc TIMEOUT 300)
# The vector loops' objects, built with other instruction-set flags, share
# no weak symbol with the rest of the library.
if(SCENEWATCH_HAVE_AVX2_FLAGS OR SCENEWATCH_HAVE_AVX512_FLAGS)
  scenewatch_script_test(NAME bgsub_kernel_symbols TIMEOUT 60
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/bgsub_kernel_symbols.sh ${CMAKE_NM} "$<TARGET_OBJECTS:bgsub>")
endif()
