# The packages of every build there is, in one build directory (the packages preset): this
# build's Debian package (amd64 on an x86-64 machine), those of i686 and aarch64 built with
# their toolchain files, the Windows zip, and the page on its own (charweld-VERSION.html). Each
# other build is made in a directory below this one by cmake/package-for.cmake, and its package
# is copied up here. The page is built here once, and every package holds it.
if(NOT CHARWELD_PAGE)
  message(FATAL_ERROR "The packages hold the page: configure with CHARWELD_WEB=ON, or name one in CHARWELD_PAGE")
endif()
set(package_builds
    "linux-i686\;DEB"
    "linux-aarch64\;DEB"
    "mingw-w64\;ZIP")
set(package_commands)
foreach(build IN LISTS package_builds)
  list(GET build 0 toolchain)
  list(GET build 1 generator)
  list(APPEND package_commands
       COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DBUILD=${CMAKE_BINARY_DIR}/for/${toolchain}
               -DTOOLCHAIN=${PROJECT_SOURCE_DIR}/cmake/${toolchain}.cmake -DGENERATOR=${generator}
               -DPAGE=${CHARWELD_PAGE} -DPACKAGES=${CMAKE_BINARY_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/package-for.cmake)
endforeach()
set(version ${PROJECT_VERSION}.0)
add_custom_target(packages
  COMMAND cpack -G DEB
  COMMAND ${CMAKE_COMMAND} -E copy ${CHARWELD_PAGE} ${CMAKE_BINARY_DIR}/charweld-${version}.html
  ${package_commands}
  DEPENDS charweld compressed_docs
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  VERBATIM)
if(TARGET web_page)
  add_dependencies(packages web_page)
endif()
