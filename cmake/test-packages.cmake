# What the tests run besides the binary: GoogleTest to build them, and the programs they start
# (strace, tmux, the access-list and attribute tools, the file systems' own). Where one is
# missing, the test workflow's configure (the test preset), run as root on Debian, installs the
# packages that bring them, once, and says which; anywhere else it stops and names the command
# that would. Any other configure installs nothing: it leaves the tests out and says why, so that
# a build for installing charweld never brings in the tests' servers and file systems.
option(CHARWELD_INSTALL_TEST_PACKAGES
       "On Debian, as root, install the packages the tests need where one is missing (the test preset turns it on)" OFF)

# Each program the tests start, and the Debian package that brings it.
set(charweld_test_programs
    strace:strace tmux:tmux setfacl:acl setfattr:attr mkfs.ext4:e2fsprogs chattr:e2fsprogs
    mkfs.xfs:xfsprogs mkfs.btrfs:btrfs-progs mksquashfs:squashfs-tools sshfs:sshfs
    sshd:openssh-server ssh-keygen:openssh-client unionfs-fuse:unionfs-fuse mergerfs:mergerfs)
# The packages in the order docs/testing.md lists them.
set(charweld_test_packages
    libgtest-dev strace tmux acl attr e2fsprogs xfsprogs btrfs-progs squashfs-tools sshfs
    openssh-server unionfs-fuse mergerfs)

function(charweld_missing_test_packages out)
  set(missing "")
  unset(gtest_header)
  find_path(gtest_header gtest/gtest.h NO_CACHE)
  if(NOT gtest_header)
    list(APPEND missing libgtest-dev)
  endif()
  foreach(pair IN LISTS charweld_test_programs)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 program)
    list(GET pair 1 package)
    # A found result would stop the next search: each begins afresh.
    unset(found)
    find_program(found ${program} PATHS /usr/sbin /sbin NO_CACHE)
    if(NOT found)
      list(APPEND missing ${package})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES missing)
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

charweld_missing_test_packages(charweld_missing)
set(charweld_tests_left_out FALSE)
if(charweld_missing)
  string(REPLACE ";" " " charweld_missing_text "${charweld_missing}")
  string(REPLACE ";" " " charweld_all_text "${charweld_test_packages}")
  if(NOT CHARWELD_INSTALL_TEST_PACKAGES)
    message(WARNING
      "The tests are left out: they need what these Debian packages bring: ${charweld_missing_text}. "
      "charweld itself builds and installs without them. To build and run the tests, install them "
      "(on Debian, as root: apt-get install -y ${charweld_all_text}) and configure again, or run "
      "cmake --workflow --preset test, which installs them itself on Debian as root.")
    set(charweld_tests_left_out TRUE)
  endif()
endif()
if(charweld_missing AND NOT charweld_tests_left_out)
  execute_process(COMMAND id -u OUTPUT_VARIABLE charweld_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT (EXISTS /etc/debian_version AND charweld_uid STREQUAL "0"))
    message(FATAL_ERROR
      "The tests need what these Debian packages bring: ${charweld_missing_text}. Install them "
      "(on Debian, as root: apt-get install -y ${charweld_all_text}), or configure with "
      "-DCHARWELD_TESTS=OFF to build charweld alone.")
  endif()
  message(STATUS "The tests need ${charweld_missing_text}: installing ${charweld_all_text}")
  set(apt_install ${CMAKE_COMMAND} -E env DEBIAN_FRONTEND=noninteractive
      apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends
      ${charweld_test_packages})
  execute_process(COMMAND ${apt_install} RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    # Lists that were never fetched, or are stale, know none of them: fetch them and try again.
    execute_process(COMMAND apt-get update -qq OUTPUT_QUIET)
    execute_process(COMMAND ${apt_install} RESULT_VARIABLE status OUTPUT_QUIET)
  endif()
  charweld_missing_test_packages(charweld_missing)
  if(NOT status EQUAL 0 OR charweld_missing)
    string(REPLACE ";" " " charweld_missing_text "${charweld_missing}")
    message(FATAL_ERROR "apt-get could not install what the tests need (${charweld_missing_text}): "
                        "apt-get update && apt-get install -y ${charweld_all_text}")
  endif()
endif()
