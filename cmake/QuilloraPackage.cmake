# Install rules, the desktop integration files and the Debian package (cpack -G DEB from the build tree).
# The host in bin, the sidecar in libexec/quillora-host (found there by the host), the self-test's vectors in
# share/quillora-host; the windows and receiver pages are compiled into the host.
set(QUILLORA_APP_ID "org.quillora.QuilloraHost")  # base::kAppId: the portal and the desktop know the host by it
set(QUILLORA_PACKAGE_NAME "quillora-host")
set(QUILLORA_INSTALLED_HOST "${CMAKE_INSTALL_FULL_BINDIR}/QuilloraHost")
set(QUILLORA_INSTALLED_HELPER "${CMAKE_INSTALL_FULL_LIBEXECDIR}/quillora-host/quillora-cast-helper")
set(_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(_pkg_out ${PROJECT_BINARY_DIR}/packaging)

install(TARGETS QuilloraHost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quillora-cast-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quillora-host)
install(FILES ${PROJECT_SOURCE_DIR}/QuilloraHost/resources/vectors.json DESTINATION ${CMAKE_INSTALL_DATADIR}/quillora-host)

configure_file(${_pkg_src}/${QUILLORA_APP_ID}.desktop.in ${_pkg_out}/${QUILLORA_APP_ID}.desktop @ONLY)
configure_file(${_pkg_src}/${QUILLORA_APP_ID}.metainfo.xml.in ${_pkg_out}/${QUILLORA_APP_ID}.metainfo.xml @ONLY)
configure_file(${_pkg_src}/copyright.in ${_pkg_out}/copyright @ONLY)
install(FILES ${_pkg_out}/${QUILLORA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_pkg_out}/${QUILLORA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The package's own documentation folder (GNUInstallDirs' DOCDIR is named by the project, not the package).
set(_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUILLORA_PACKAGE_NAME})
install(FILES ${_pkg_out}/copyright DESTINATION ${_docdir})

# Man pages and the package's change log go in compressed, reproducibly (no name or time in the header).
set(_compressed)
foreach(_page QuilloraHost quillora-cast-helper)
  configure_file(${_pkg_src}/${_page}.1.in ${_pkg_out}/${_page}.1 @ONLY)
  add_custom_command(OUTPUT ${_pkg_out}/${_page}.1.gz
    COMMAND gzip -9nc ${_pkg_out}/${_page}.1 > ${_pkg_out}/${_page}.1.gz
    DEPENDS ${_pkg_out}/${_page}.1 VERBATIM)
  list(APPEND _compressed ${_pkg_out}/${_page}.1.gz)
  install(FILES ${_pkg_out}/${_page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
# The day of the build (SOURCE_DATE_EPOCH's, when set); written only when it changes.
string(TIMESTAMP _changelog_date "%a, %d %b %Y 00:00:00 +0000" UTC)
# A native package (its version has no Debian revision): the change log is changelog.gz.
file(CONFIGURE OUTPUT ${_pkg_out}/changelog CONTENT
  "${QUILLORA_PACKAGE_NAME} (${PROJECT_VERSION}) unstable; urgency=medium\n\n  * Release ${PROJECT_VERSION}.\n\n -- ${QUILLORA_MAKER_NAME} <${QUILLORA_SUPPORT_EMAIL}>  ${_changelog_date}\n")
add_custom_command(OUTPUT ${_pkg_out}/changelog.gz
  COMMAND gzip -9nc ${_pkg_out}/changelog > ${_pkg_out}/changelog.gz
  DEPENDS ${_pkg_out}/changelog VERBATIM)
list(APPEND _compressed ${_pkg_out}/changelog.gz)
install(FILES ${_pkg_out}/changelog.gz DESTINATION ${_docdir})

# The application icon, drawn by the tray icon's own code at build time (offscreen).
find_package(Qt6 REQUIRED COMPONENTS Svg)
add_executable(quillora-icon-render ${_pkg_src}/icon_render.cpp)
target_link_libraries(quillora-icon-render PRIVATE quillora_app Qt6::Svg)
add_custom_command(OUTPUT ${_pkg_out}/icons/scalable/apps/${QUILLORA_APP_ID}.svg
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen $<TARGET_FILE:quillora-icon-render> ${_pkg_out}/icons ${QUILLORA_APP_ID}
  DEPENDS quillora-icon-render VERBATIM)
add_custom_target(quillora_packaging_files ALL DEPENDS ${_compressed} ${_pkg_out}/icons/scalable/apps/${QUILLORA_APP_ID}.svg)
install(DIRECTORY ${_pkg_out}/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)

# The Debian package. Its dependencies: the libraries the programs link (dpkg-shlibdeps), plus what they
# load or call at run time, which shlibdeps cannot see: the QML modules of the windows, and per release
# (scripts/package.sh passes them) libavcodec/libavutil, opened by the encoders on demand, the GStreamer
# plugins the sidecar's pipeline is made of, and Qt's Wayland platform plugin (a desktop without Xwayland has
# nothing else the host can start on). Recommended: Avahi, Xwayland, which sway does not pull in, and xdg-utils
# (xdg-open opens the pages of "Check for updates…" and the About window's links).
set(QUILLORA_DEB_RUNTIME_DEPENDS "" CACHE STRING "Comma-separated run-time packages of this release")
set(QUILLORA_DEB_RECOMMENDS "avahi-daemon, xwayland, xdg-utils" CACHE STRING "Comma-separated recommended packages")
set(_deb_fixed "qml6-module-qtquick, qml6-module-qtquick-window, qml6-module-qtquick-shapes, qml6-module-qtqml-workerscript")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUILLORA_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${QUILLORA_MAKER_NAME})
set(CPACK_PACKAGE_CONTACT "${QUILLORA_MAKER_NAME} <${QUILLORA_SUPPORT_EMAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "use a phone as keyboard, trackpad and second screen")
# CPack puts the summary first and indents these lines under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quillora Host turns a phone on the same network into a remote keyboard,
trackpad, clipboard, presentation pointer and second screen for this
computer, and lets the phone cast this computer's screen and sound to a TV
or a browser.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QUILLORA_PRODUCT_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(QUILLORA_DEB_RUNTIME_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_deb_fixed}, ${QUILLORA_DEB_RUNTIME_DEPENDS}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_deb_fixed}")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${QUILLORA_DEB_RECOMMENDS}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
