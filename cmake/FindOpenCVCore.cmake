# Finds OpenCV's core module as Debian's libopencv-core-dev ships it: headers
# and libopencv_core.so, without a CMake package or pkg-config file.
# Defines OpenCVCore_FOUND and the imported target OpenCV::core, whose include
# folder counts as a system folder (OpenCV's headers are not warning-free
# under C++20 with -Werror).
find_package(OpenCV QUIET COMPONENTS core)
if(OpenCV_FOUND)
  if(NOT TARGET OpenCV::core)
    add_library(OpenCV::core INTERFACE IMPORTED)
    set_target_properties(OpenCV::core PROPERTIES
      INTERFACE_LINK_LIBRARIES "${OpenCV_LIBS}"
      INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIRS}"
      INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIRS}")
  endif()
  set(OpenCVCore_FOUND TRUE)
  return()
endif()

find_path(OpenCVCore_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
find_library(OpenCVCore_LIBRARY opencv_core)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OpenCVCore
  REQUIRED_VARS OpenCVCore_LIBRARY OpenCVCore_INCLUDE_DIR)
if(OpenCVCore_FOUND AND NOT TARGET OpenCV::core)
  add_library(OpenCV::core UNKNOWN IMPORTED)
  set_target_properties(OpenCV::core PROPERTIES
    IMPORTED_LOCATION "${OpenCVCore_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${OpenCVCore_INCLUDE_DIR}")
endif()
mark_as_advanced(OpenCVCore_INCLUDE_DIR OpenCVCore_LIBRARY)
