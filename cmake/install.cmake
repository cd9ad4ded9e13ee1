# Installation (GNUInstallDirs: PREFIX and DESTDIR are honoured) and the Debian package.
include(GNUInstallDirs)
# Windows gets a zip of its own.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/install-windows.cmake)
  return()
endif()

# The manual page and the changelog go in compressed, as Debian's policy asks; gzip -n keeps the
# result the same from build to build.
find_program(GZIP gzip REQUIRED)
set(compressed ${CMAKE_BINARY_DIR}/compressed)
add_custom_command(
  OUTPUT ${compressed}/charweld.1.gz ${compressed}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${compressed}
  COMMAND ${GZIP} -9nc ${PROJECT_SOURCE_DIR}/man/charweld.1 > ${compressed}/charweld.1.gz
  COMMAND ${GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${compressed}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/man/charweld.1 ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(compressed_docs ALL DEPENDS ${compressed}/charweld.1.gz ${compressed}/changelog.gz)

install(TARGETS charweld RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${compressed}/charweld.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${compressed}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The page, for a user without a terminal: open it in a browser.
if(CHARWELD_PAGE)
  install(FILES ${CHARWELD_PAGE} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/charweld RENAME charweld-page.html)
endif()
if(CHARWELD_STATIC)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME charweld)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME charweld)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION}.0)
set(CPACK_PACKAGE_CONTACT "The charweld developers <charweld@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mend the prologue of DOS-era font files")
set(CPACK_PACKAGE_DESCRIPTION
    "charweld copies a font file byte for byte, except that it rebuilds the file's\n\
220-byte leading block: it keeps 80 bytes, inserts a fixed 10-byte piece, keeps\n\
38, drops 102 and copies the rest. Given the same name twice it mends the file\n\
in place through a temporary file, and it reports every failure in exact words.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A package for another CPU is of that CPU's Debian architecture, not of the build machine's.
if(CMAKE_CROSSCOMPILING)
  set(debian_architecture_x86_64 amd64)
  set(debian_architecture_i686 i386)
  set(debian_architecture_aarch64 arm64)
  set(debian_architecture_s390x s390x)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_architecture_${CMAKE_SYSTEM_PROCESSOR}})
endif()
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
include(CPack)
