# Installing: the executable, its desktop entry and its icon under the usual folders
# (`cmake --install build`, /usr/local by default); and the Debian package of the same files
# (`cpack -G DEB`, under /usr). The executable needs nothing else at run time: the page scripts
# and the window icon are built into it.
#
# The names, version and description are the configuration record's (context/config.hpp), read
# from there so that the package and the running application cannot disagree.

include(GNUInstallDirs)

# dovrin_record_text(<name> <variable>): the text of `inline constexpr std::string_view <name>`
# in context/config.hpp.
function(dovrin_record_text name out)
  file(STRINGS "${PROJECT_SOURCE_DIR}/context/config.hpp" line REGEX "std::string_view ${name} = \"[^\"]+\";")
  if(NOT line)
    message(FATAL_ERROR "context/config.hpp has no text ${name}")
  endif()
  string(REGEX MATCH "std::string_view ${name} = \"([^\"]+)\"" value "${line}")
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

dovrin_record_text(product_name DOVRIN_PRODUCT_NAME)
dovrin_record_text(version_text DOVRIN_VERSION)
dovrin_record_text(package_name DOVRIN_PACKAGE_NAME)
dovrin_record_text(description DOVRIN_DESCRIPTION)
dovrin_record_text(authors DOVRIN_AUTHORS)
if(NOT DOVRIN_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "the project's version ${PROJECT_VERSION} is not the configuration record's ${DOVRIN_VERSION}")
endif()
# The window's class: the program name, which is the package name, with its first letter in upper
# case (the window system's rule for a program that names no class of its own).
string(SUBSTRING "${DOVRIN_PACKAGE_NAME}" 0 1 first)
string(SUBSTRING "${DOVRIN_PACKAGE_NAME}" 1 -1 rest)
string(TOUPPER "${first}" first)
set(DOVRIN_WINDOW_CLASS "${first}${rest}")

install(TARGETS dovrin RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

# The desktop entry bears the program name: Wayland desktops match a window to its entry by it.
set(desktop_entry "${PROJECT_BINARY_DIR}/share/${DOVRIN_PACKAGE_NAME}.desktop")
configure_file("${PROJECT_SOURCE_DIR}/app/dovrin.desktop.in" "${desktop_entry}" @ONLY)
install(FILES "${desktop_entry}" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")

file(STRINGS "${PROJECT_SOURCE_DIR}/context/icon.hpp" icon_line REGEX "icon_size = [0-9]+;")
string(REGEX MATCH "icon_size = ([0-9]+)" icon_size "${icon_line}")
set(icon_size "${CMAKE_MATCH_1}")
set(icon "${PROJECT_BINARY_DIR}/share/${DOVRIN_PACKAGE_NAME}.png")
add_custom_command(OUTPUT "${icon}" COMMAND dovrin_write_icon "${icon}" DEPENDS dovrin_write_icon VERBATIM)
add_custom_target(dovrin_icon DEPENDS "${icon}")
# Whatever builds the executable makes the icon too, so that a built tree always installs.
add_dependencies(dovrin dovrin_icon)
install(FILES "${icon}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${icon_size}x${icon_size}/apps")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${DOVRIN_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${DOVRIN_VERSION}")
set(CPACK_PACKAGE_VENDOR "${DOVRIN_AUTHORS}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${DOVRIN_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${DOVRIN_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The build's debug information stays out of the package.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DOVRIN_AUTHORS}")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
# The libraries that the executable links, with the versions it needs, as dpkg-shlibdeps finds
# them; and libcurl, which it loads on first use (shell/net/curl_library.hpp), so that no link
# shows it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CURL_VERSION_STRING)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= ${CURL_VERSION_STRING})")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
endif()
include(CPack)
