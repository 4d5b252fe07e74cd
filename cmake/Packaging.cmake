# A Debian package of the program, its service unit, an example
# configuration and the README: cmake --build build --target package
include(GNUInstallDirs)

install(TARGETS lumivex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/lumivex.service DESTINATION /lib/systemd/system)
install(FILES packaging/lumivex.properties DESTINATION /etc/lumivex)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/lumivex)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(LUMIVEX_DEB_ARCH armhf)
else()
    set(LUMIVEX_DEB_ARCH amd64)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumivex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Dated webcam pictures and timelapse videos")
set(CPACK_PACKAGE_CONTACT "Lumivex developers <lumivex@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LUMIVEX_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# The same list for every architecture, so that the cross build needs no
# dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libpocofoundation80, libpocoutil80, libpocoxml80, libpoconet80, libpocojson80, libmosquitto1, libopencv-core406, libopencv-imgproc406, libopencv-imgcodecs406, libopencv-videoio406, libavformat59, libavcodec59, libavutil57, libswscale6, gstreamer1.0-plugins-base")
# Copies off the board (upload.remote) run rclone; without them it is not needed.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "rclone")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
include(CPack)
