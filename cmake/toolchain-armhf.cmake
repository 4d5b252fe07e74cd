# Cross build for Debian 12 armhf (32-bit ARM, EABI5, hard-float) against the
# sysroot that scripts/test-armhf.sh extracts; programs built here run on this
# machine under qemu user-mode emulation (ctest, gtest_discover_tests and the
# tests' own child processes all go through CMAKE_CROSSCOMPILING_EMULATOR).
#
# The sysroot is .armhf/sysroot in the source tree unless the environment
# variable LUMIVEX_ARMHF_SYSROOT names another one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

if(DEFINED ENV{LUMIVEX_ARMHF_SYSROOT})
    set(LUMIVEX_ARMHF_SYSROOT "$ENV{LUMIVEX_ARMHF_SYSROOT}")
else()
    get_filename_component(LUMIVEX_ARMHF_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../.armhf/sysroot" ABSOLUTE)
endif()
if(NOT EXISTS "${LUMIVEX_ARMHF_SYSROOT}/usr/include")
    message(FATAL_ERROR "No armhf sysroot at ${LUMIVEX_ARMHF_SYSROOT}: ./test.sh --armhf makes it")
endif()

set(CMAKE_SYSROOT "${LUMIVEX_ARMHF_SYSROOT}")
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Programs (cmake, pkg-config, qemu) come from the host; libraries, headers
# and CMake packages only from the sysroot.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg_check_modules() reads the sysroot's .pc files and gets paths inside it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${LUMIVEX_ARMHF_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${LUMIVEX_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${LUMIVEX_ARMHF_SYSROOT}/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# The emulator. The test programs execve() lumivex themselves, so it has to be
# an absolute path (tests/support/Process.cpp puts it in front of the child's
# command line): no binfmt_misc registration is needed on the machine.
#
# GStreamer in the emulated programs: the sysroot's armhf plugins only, a
# registry of their own, and plugins scanned in-process: the scanner helper,
# gst-plugin-scanner, is an ARM program that could only be started through
# binfmt_misc (without GST_REGISTRY_FORK=no GStreamer warns, then does the same).
find_program(LUMIVEX_QEMU_ARM qemu-arm-static REQUIRED)
set(gst_libdir "${LUMIVEX_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf")
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${LUMIVEX_QEMU_ARM}" -L "${LUMIVEX_ARMHF_SYSROOT}"
    -E "GST_PLUGIN_SYSTEM_PATH_1_0=${gst_libdir}/gstreamer-1.0"
    -E "GST_PLUGIN_PATH_1_0="
    -E "GST_REGISTRY_1_0=${LUMIVEX_ARMHF_SYSROOT}/var/cache/gstreamer-1.0/registry.armhf.bin"
    -E "GST_REGISTRY_FORK=no")
unset(gst_libdir)
