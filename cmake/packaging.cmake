# Install rules (FHS layout under CMAKE_INSTALL_PREFIX) and the CPack packages. The launcher's
# file name, its StartupWMClass and the program's WM class (its program name) are one name, so
# docks match the window to the launcher.
include(GNUInstallDirs)

option(VELTRIN_PACKAGE_DEV_SIDECAR "Package the development sidecar when desktop/binaries/veltrin-mcp is absent" OFF)
option(VELTRIN_PACKAGE_BUILD "Configure for packaging: a missing sidecar is an error here already" OFF)
set(VELTRIN_HOMEPAGE "https://veltrin.example/desktop" CACHE STRING "The product's web address, in the packages and the metainfo")
set(VELTRIN_BUG_TRACKER "https://veltrin.example/desktop/issues" CACHE STRING "Where users report problems, in the metainfo")
set(VELTRIN_PACKAGER "Veltrin <packages@veltrin.example>" CACHE STRING "Who builds the packages: the .deb's maintainer and the .rpm's packager")

set(k_package_name "veltrin-mcp-desktop")
set(k_packaging_dir "${PROJECT_SOURCE_DIR}/desktop/packaging")
set(k_real_sidecar "${PROJECT_SOURCE_DIR}/desktop/binaries/veltrin-mcp")
set(k_missing_sidecar_message
    "desktop/binaries/veltrin-mcp is missing: place the veltrin-mcp program there, or configure with -DVELTRIN_PACKAGE_DEV_SIDECAR=ON to package the development sidecar")

set(k_dev_sidecar_packaged OFF)
if(EXISTS "${k_real_sidecar}")
  install(PROGRAMS "${k_real_sidecar}" DESTINATION "${CMAKE_INSTALL_BINDIR}")
elseif(VELTRIN_PACKAGE_DEV_SIDECAR)
  if(NOT TARGET veltrin-mcp)
    message(FATAL_ERROR "VELTRIN_PACKAGE_DEV_SIDECAR needs VELTRIN_DEV_SIDECAR=ON")
  endif()
  install(TARGETS veltrin-mcp RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  set(k_dev_sidecar_packaged ON)
elseif(VELTRIN_PACKAGE_BUILD)
  message(FATAL_ERROR "${k_missing_sidecar_message}")
else()
  # A plain build needs no sidecar; installing or packaging it does.
  install(CODE "message(FATAL_ERROR [=[${k_missing_sidecar_message}]=])")
endif()

# The sidecar sits beside the executable, where the process facility looks for it.
install(TARGETS veltrin-desktop RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

# The install helper, and the polkit action under which pkexec runs it and nothing else.
set(k_helper_dir "${CMAKE_INSTALL_LIBEXECDIR}/${k_package_name}")
set(k_helper_path "${CMAKE_INSTALL_FULL_LIBEXECDIR}/${k_package_name}/install-update")
install(TARGETS install-update RUNTIME DESTINATION "${k_helper_dir}")
configure_file("${PROJECT_SOURCE_DIR}/desktop/packaging/install-update.policy.in"
               "${PROJECT_BINARY_DIR}/packaging/${VELTRIN_IDENTIFIER}.install-update.policy" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/packaging/${VELTRIN_IDENTIFIER}.install-update.policy"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/polkit-1/actions")

set(k_icon_dir "${CMAKE_INSTALL_DATADIR}/icons/hicolor")
foreach(k_pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;128x128@2")
  list(GET k_pair 0 k_file)
  list(GET k_pair 1 k_size)
  install(FILES "${PROJECT_SOURCE_DIR}/desktop/icons/${k_file}" DESTINATION "${k_icon_dir}/${k_size}/apps"
          RENAME veltrin-desktop.png)
endforeach()
install(FILES "${PROJECT_SOURCE_DIR}/desktop/icons/icon.svg" DESTINATION "${k_icon_dir}/scalable/apps"
        RENAME veltrin-desktop.svg)

install(FILES "${k_packaging_dir}/veltrin-desktop.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")

# The date of a release the changelog does not list: SOURCE_DATE_EPOCH when set, so that a rebuild
# gives the same files.
string(TIMESTAMP k_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(k_generated "${PROJECT_BINARY_DIR}/packaging")
include("${PROJECT_SOURCE_DIR}/cmake/release-notes.cmake")
veltrin_release_notes("${k_packaging_dir}/changelog" "${VELTRIN_VERSION}" "${VELTRIN_PACKAGER}" "${k_changelog_date}"
                      "${k_generated}/changelog" k_releases)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${k_packaging_dir}/changelog")

# The screenshot is served from the product's site, where software centres fetch it; its size is
# read from the image kept in the repository.
set(k_screenshot "${k_packaging_dir}/screenshots/dashboard.png")
file(READ "${k_screenshot}" k_png_size OFFSET 16 LIMIT 8 HEX)
string(SUBSTRING "${k_png_size}" 0 8 k_width_hex)
string(SUBSTRING "${k_png_size}" 8 8 k_height_hex)
math(EXPR k_screenshot_width "0x${k_width_hex}")
math(EXPR k_screenshot_height "0x${k_height_hex}")
set(k_screenshot_url "${VELTRIN_HOMEPAGE}/screenshots/dashboard.png")
configure_file("${k_packaging_dir}/metainfo.xml.in" "${k_generated}/${VELTRIN_IDENTIFIER}.metainfo.xml" @ONLY)
install(FILES "${k_generated}/${VELTRIN_IDENTIFIER}.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")

# Man page and changelog compressed without a time stamp (gzip -n), as Debian policy asks.
find_program(VELTRIN_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT "${k_generated}/veltrin-desktop.1.gz" "${k_generated}/changelog.gz"
  COMMAND ${VELTRIN_GZIP} -9nc "${k_packaging_dir}/veltrin-desktop.1" > "${k_generated}/veltrin-desktop.1.gz"
  COMMAND ${VELTRIN_GZIP} -9nc "${k_generated}/changelog" > "${k_generated}/changelog.gz"
  DEPENDS "${k_packaging_dir}/veltrin-desktop.1" "${k_generated}/changelog"
  COMMENT "Compressing the man page and the changelog")
add_custom_target(veltrin_packaging_docs ALL DEPENDS "${k_generated}/veltrin-desktop.1.gz" "${k_generated}/changelog.gz")
install(FILES "${k_generated}/veltrin-desktop.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${k_packaging_dir}/copyright" "${k_generated}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${k_package_name}")

# --- CPack -------------------------------------------------------------------------------------

set(CPACK_PACKAGE_NAME "${k_package_name}")
set(CPACK_PACKAGE_VERSION "${VELTRIN_VERSION}")
set(CPACK_PACKAGE_VENDOR "Veltrin")
set(CPACK_PACKAGE_CONTACT "${VELTRIN_PACKAGER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${VELTRIN_HOMEPAGE}")  # the .deb's Homepage, the .rpm's URL
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Veltrin MCP desktop shell")
# Lines of at most 80 characters, as the package tools show them.
set(k_description
    "The desktop application of the Veltrin MCP tool: it starts the tool's service\nand dashboard, shows the dashboard in a window, lives in the tray, opens\nveltrin: links and updates itself from signed releases.")
if(k_dev_sidecar_packaged)
  string(APPEND k_description
         "\nThis package carries the development stand-in for veltrin-mcp, not the real\nprogram: for tests only.")
endif()
set(CPACK_PACKAGE_DESCRIPTION "${k_description}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB;RPM")
# The marker of the staged executable is set to each package's kind, never the build tree's.
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/strip-staged-comments.cmake"
                            "${PROJECT_SOURCE_DIR}/cmake/set-staged-package-kind.cmake")
set(CPACK_VELTRIN_OBJCOPY "${CMAKE_OBJCOPY}")
set(CPACK_VELTRIN_SET_KIND "${PROJECT_SOURCE_DIR}/scripts/set-package-kind")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Programs run and libraries opened at run time, which no link names (libcurl is opened by the
# updater; 7.85 has the protocol-list options it sets).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libcurl4 (>= 7.85.0), libayatana-appindicator3-1 | libappindicator3-1, lsof, procps, xdg-utils, desktop-file-utils, pkexec")

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_ARCHITECTURE x86_64)
set(CPACK_RPM_PACKAGE_REQUIRES
    "libcurl.so.4()(64bit), (libayatana-appindicator3.so.1()(64bit) or libappindicator3.so.1()(64bit)), lsof, procps, xdg-utils, desktop-file-utils, polkit")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${k_description}")
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_AUTOREQ yes)
set(CPACK_RPM_PACKAGE_AUTOPROV no)
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${VELTRIN_PACKAGER}")
# Directories that the distribution's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/applications /usr/share/icons /usr/share/icons/hicolor
    /usr/share/icons/hicolor/32x32 /usr/share/icons/hicolor/32x32/apps
    /usr/share/icons/hicolor/128x128 /usr/share/icons/hicolor/128x128/apps
    /usr/share/icons/hicolor/128x128@2 /usr/share/icons/hicolor/128x128@2/apps
    /usr/share/icons/hicolor/scalable /usr/share/icons/hicolor/scalable/apps
    /usr/share/man /usr/share/man/man1 /usr/share/metainfo
    /usr/libexec /usr/share/polkit-1 /usr/share/polkit-1/actions)
include(CPack)
