# Imported targets for the four OpenCV modules the project uses. Debian ships
# OpenCV's CMake package files only with libopencv-dev, which pulls in every
# module; the per-module -dev packages carry just headers and libraries, so
# the targets are made from those.
find_path(OpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(module core imgproc imgcodecs highgui)
  find_library(OpenCV_${module}_LIBRARY NAMES opencv_${module} REQUIRED)
  if(NOT TARGET OpenCV::${module})
    add_library(OpenCV::${module} UNKNOWN IMPORTED)
    set_target_properties(OpenCV::${module} PROPERTIES
      IMPORTED_LOCATION "${OpenCV_${module}_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIR}")
  endif()
endforeach()
target_link_libraries(OpenCV::imgproc INTERFACE OpenCV::core)
target_link_libraries(OpenCV::imgcodecs INTERFACE OpenCV::imgproc)
target_link_libraries(OpenCV::highgui INTERFACE OpenCV::imgcodecs)
