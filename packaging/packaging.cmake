# Installing Kavri Chat like a Linux application: the program, its desktop
# entry, its icons in the hicolor theme (drawn at build time from the mark in
# ui/) and its AppStream metainfo; and the AppImage runtime.
include(GNUInstallDirs)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)

# Where the screenshots of the metainfo are published: make screens' pictures
# under their own names (build/screens/*.png). Give a release its own with
# -DKAVRI_SCREENSHOTS_URL=...
set(KAVRI_SCREENSHOTS_URL "${KAVRI_SCREENSHOTS}" CACHE STRING "Web address the metainfo's screenshots are published under")

set(KAVRI_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
set(KAVRI_METAINFO_NAME ${KAVRI_IDENTIFIER}.metainfo.xml)

# The desktop entry: installed, it starts the program by its installed path;
# in the AppImage by its name (launchers that integrate an AppImage put the
# image's own path there).
set(KAVRI_DESKTOP_EXEC ${CMAKE_INSTALL_FULL_BINDIR}/kavri-chat)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kavri-chat.desktop.in "${KAVRI_PACKAGING_DIR}/${KAVRI_DESKTOP_FILE}" @ONLY)
set(KAVRI_DESKTOP_EXEC ${KAVRI_PACKAGE})
configure_file(${CMAKE_CURRENT_LIST_DIR}/kavri-chat.desktop.in "${KAVRI_PACKAGING_DIR}/appimage/${KAVRI_DESKTOP_FILE}" @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/metainfo.xml.in ${KAVRI_PACKAGING_DIR}/${KAVRI_METAINFO_NAME} @ONLY)

# Icons: the scalable mark as it is, and PNGs at the usual sizes.
set(KAVRI_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(KAVRI_ICON_OUTPUTS "")
foreach(size ${KAVRI_ICON_SIZES})
  set(png ${KAVRI_PACKAGING_DIR}/icons/hicolor/${size}x${size}/apps/${KAVRI_PACKAGE}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KAVRI_PACKAGING_DIR}/icons/hicolor/${size}x${size}/apps
    COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --format=png --output=${png} ${CMAKE_SOURCE_DIR}/ui/mark.svg
    DEPENDS ${CMAKE_SOURCE_DIR}/ui/mark.svg
    COMMENT "Drawing the ${size}x${size} icon")
  list(APPEND KAVRI_ICON_OUTPUTS ${png})
endforeach()
set(KAVRI_SCALABLE_ICON ${KAVRI_PACKAGING_DIR}/icons/hicolor/scalable/apps/${KAVRI_PACKAGE}.svg)
add_custom_command(
  OUTPUT ${KAVRI_SCALABLE_ICON}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/ui/mark.svg ${KAVRI_SCALABLE_ICON}
  DEPENDS ${CMAKE_SOURCE_DIR}/ui/mark.svg)
add_custom_target(kavri_icons ALL DEPENDS ${KAVRI_ICON_OUTPUTS} ${KAVRI_SCALABLE_ICON})

install(TARGETS kavri-chat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${KAVRI_PACKAGING_DIR}/${KAVRI_DESKTOP_FILE}" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KAVRI_PACKAGING_DIR}/${KAVRI_METAINFO_NAME} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${KAVRI_PACKAGING_DIR}/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# Removes what the last install laid down, as its manifest lists it.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt -P ${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake)

# The AppImage runtime (packaging/appimage/runtime.c): squashfuse, libfuse3
# and the decompressors linked in, so that the image needs only the C library.
pkg_check_modules(SQUASHFUSE REQUIRED squashfuse_ll)
pkg_check_modules(FUSE3 REQUIRED fuse3)
add_executable(kavri-appimage-runtime ${CMAKE_CURRENT_LIST_DIR}/appimage/runtime.c)
target_compile_options(kavri-appimage-runtime PRIVATE -Wall -Wextra $<$<BOOL:${KAVRI_WERROR}>:-Werror>)
target_link_options(kavri-appimage-runtime PRIVATE -s)
target_link_libraries(kavri-appimage-runtime PRIVATE
  -Wl,-Bstatic squashfuse_ll squashfuse fuse3 z lzma lzo2 lz4 zstd -Wl,-Bdynamic Threads::Threads ${CMAKE_DL_LIBS})

# make appimage: the program with the build's update key, as an AppImage.
set(KAVRI_APPIMAGE ${CMAKE_BINARY_DIR}/Kavri_Chat-${KAVRI_VERSION}-x86_64.AppImage)
add_custom_target(appimage
  COMMAND ${CMAKE_SOURCE_DIR}/tools/make-appimage.sh $<TARGET_FILE:kavri-chat> $<TARGET_FILE:kavri-appimage-runtime>
          ${KAVRI_PACKAGING_DIR} ${KAVRI_APPIMAGE}
  DEPENDS kavri-chat kavri-appimage-runtime kavri_icons ${CMAKE_SOURCE_DIR}/tools/make-appimage.sh
  COMMENT "Making ${KAVRI_APPIMAGE}"
  VERBATIM)
