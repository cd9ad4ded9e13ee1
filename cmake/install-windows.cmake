# Installation on Windows and its zip (cpack -G ZIP), for Windows users: charweld.exe, the quick
# start (README.txt) and the batch that mends a folder (mend.bat) from packaging/windows, the
# manual page as HTML, the page (where the build has one), the README, the licence, the changelog,
# and the documents a user reads (docs/: windows, names, errors, in-place, hostile inputs, the
# page). What only a developer reads (building, testing, design, performance) stays out. Every
# text file goes in with CR LF line ends, as Windows' own programs show text.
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

# Each text file of the zip, as SOURCE:NAME IN THE ZIP.
set(zip_texts
    packaging/windows/README.txt:README.txt
    packaging/windows/mend.bat:mend.bat
    README.md:README.md
    LICENSE:LICENSE.txt
    packaging/changelog:changelog.txt
    docs/windows.md:docs/windows.md
    docs/names.md:docs/names.md
    docs/errors.md:docs/errors.md
    docs/in-place.md:docs/in-place.md
    docs/hostile-inputs.md:docs/hostile-inputs.md
    docs/page.md:docs/page.md)
set(zip_dir ${CMAKE_BINARY_DIR}/zip)
set(zip_files)
foreach(pair IN LISTS zip_texts)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 name)
  add_custom_command(
    OUTPUT ${zip_dir}/${name}
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${source} -DOUT=${zip_dir}/${name}
            -P ${CMAKE_CURRENT_LIST_DIR}/crlf.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/${source} ${CMAKE_CURRENT_LIST_DIR}/crlf.cmake
    VERBATIM)
  list(APPEND zip_files ${zip_dir}/${name})
  get_filename_component(folder ${name} DIRECTORY)
  if(folder STREQUAL "")
    set(folder .)
  endif()
  install(FILES ${zip_dir}/${name} DESTINATION ${folder})
endforeach()
add_custom_target(zip_texts ALL DEPENDS ${zip_files})

install(TARGETS charweld RUNTIME DESTINATION .)
install(FILES ${manual} DESTINATION .)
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
