# Configures and builds charweld with TOOLCHAIN in BUILD (without the tests), makes its package
# with cpack's GENERATOR (DEB or ZIP), the page PAGE in it, and copies it into PACKAGES. Run by
# the packages target.
# The build below is a build of its own, not a part of the make that runs this.
unset(ENV{MAKEFLAGS})
file(MAKE_DIRECTORY ${BUILD})
foreach(step
    "${CMAKE_COMMAND};-S;${SOURCE};-B;${BUILD};--toolchain;${TOOLCHAIN};-DCMAKE_BUILD_TYPE=Release;-DCMAKE_EXPORT_COMPILE_COMMANDS=ON;-DCHARWELD_TESTS=OFF;-DCHARWELD_PAGE=${PAGE}"
    "${CMAKE_COMMAND};--build;${BUILD};--parallel"
    "cpack;-G;${GENERATOR};-B;${BUILD}/package")
  execute_process(COMMAND ${step} WORKING_DIRECTORY ${BUILD} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(GLOB made LIST_DIRECTORIES false ${BUILD}/package/*.deb ${BUILD}/package/*.zip)
file(COPY ${made} DESTINATION ${PACKAGES})
