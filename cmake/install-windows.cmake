# Installation on Windows and its zip (cpack -G ZIP): charweld.exe, the README, the licence and
# the manual page as HTML and the page (where the build has one) at the top of the zip's folder,
# and docs/ and the changelog, which the README links to.
find_program(MANDOC mandoc)
if(MANDOC)
  set(manual ${CMAKE_BINARY_DIR}/charweld.html)
  add_custom_command(
    OUTPUT ${manual}
    COMMAND ${MANDOC} -T html ${PROJECT_SOURCE_DIR}/man/charweld.1 > ${manual}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/charweld.1
    VERBATIM)
  add_custom_target(manual_html ALL DEPENDS ${manual})
else()
  # Without mandoc the page goes in as its source, which is text too.
  message(STATUS "mandoc not found: the zip gets the manual page's source")
  set(manual ${PROJECT_SOURCE_DIR}/man/charweld.1)
endif()

install(TARGETS charweld RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${manual} DESTINATION .)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION .)
# The changelog, which the README links to, where the README looks for it.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/changelog DESTINATION packaging)
# The page, for a user without a command line: open it in a browser.
if(CHARWELD_PAGE)
  install(FILES ${CHARWELD_PAGE} DESTINATION . RENAME charweld-page.html)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME charweld)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION}.0)
set(CPACK_SYSTEM_NAME windows-x64)
set(CPACK_STRIP_FILES ON)
include(CPack)
