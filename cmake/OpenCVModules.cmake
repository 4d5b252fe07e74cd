# Finds the four OpenCV modules the program uses without OpenCV's own CMake
# package, which on Debian only comes with libopencv-dev and its GUI and MPI
# dependencies. Defines one imported target per module, OpenCV::<module>.
find_path(OpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(module core imgproc imgcodecs videoio)
    find_library(OpenCV_${module}_LIBRARY opencv_${module} REQUIRED)
    if(NOT TARGET OpenCV::${module})
        add_library(OpenCV::${module} UNKNOWN IMPORTED)
        set_target_properties(OpenCV::${module} PROPERTIES
            IMPORTED_LOCATION "${OpenCV_${module}_LIBRARY}"
            INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIR}")
    endif()
endforeach()
