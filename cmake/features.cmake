# What the POSIX host may use beyond POSIX, found by looking, not assumed: each Linux extra is a
# cache variable CHARWELD_HAVE_..., ON where its calls and constants are declared, written to
# os/posix/features.h in the build tree, which `target` (the library built from the host's
# code, as charweld_host_setup is given it) then includes. Set one OFF (cmake -DCHARWELD_HAVE_PIPE_SPLICE=OFF, or
# the portable preset for them all) and the host takes the way it takes where the extra is
# missing.
include(CheckCXXSymbolExists)
include(CheckIncludeFileCXX)

set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE -D_FILE_OFFSET_BITS=64)

# charweld_feature(NAME "DESCRIPTION" HEADERS SYMBOL...): CHARWELD_HAVE_NAME is ON where the
# headers declare every symbol, unless the cache already says.
function(charweld_feature name description headers)
  if(DEFINED CACHE{CHARWELD_HAVE_${name}})
    return()
  endif()
  set(found ON)
  foreach(symbol IN LISTS ARGN)
    check_cxx_symbol_exists(${symbol} "${headers}" charweld_declares_${symbol})
    if(NOT charweld_declares_${symbol})
      set(found OFF)
    endif()
  endforeach()
  set(CHARWELD_HAVE_${name} ${found} CACHE BOOL ${description})
endfunction()

charweld_feature(PIPE_SPLICE "The tail through a pipe of a chosen size (splice, F_SETPIPE_SZ, pipe2)"
                 "fcntl.h;unistd.h" splice F_SETPIPE_SZ pipe2)
charweld_feature(FALLOCATE "Storage preallocated for the destination (fallocate, FALLOC_FL_KEEP_SIZE)"
                 "fcntl.h" fallocate FALLOC_FL_KEEP_SIZE)
charweld_feature(COPY_FILE_RANGE "The tail copied by the kernel (copy_file_range)" "unistd.h" copy_file_range)
charweld_feature(RENAMEAT2 "The rename that never replaces, and the exchange of two names (renameat2, RENAME_NOREPLACE, RENAME_EXCHANGE)"
                 "stdio.h;fcntl.h" renameat2 RENAME_NOREPLACE RENAME_EXCHANGE)
charweld_feature(TMPFS_TEST "A tmpfs told by its magic number (fstatfs, linux/magic.h)"
                 "sys/statfs.h;linux/magic.h" fstatfs TMPFS_MAGIC)
charweld_feature(MEDIUM_ERRORS "The errors of a missing or wrong medium (ENOMEDIUM, EMEDIUMTYPE)"
                 "errno.h" ENOMEDIUM EMEDIUMTYPE)
charweld_feature(STATX "A look at a name that a network or FUSE file system answers afresh (statx, AT_STATX_FORCE_SYNC)"
                 "sys/stat.h;fcntl.h" statx AT_STATX_FORCE_SYNC)
charweld_feature(TIMER "The timer whose signal interrupts a call that waits after a break (timer_create)"
                 "signal.h;time.h" timer_create timer_settime)
charweld_feature(PPOLL "The prompt's wait for a key with a signal mask (ppoll, else pselect)" "poll.h" ppoll)
# The attribute calls with Linux's arguments (macOS has calls of the same names with two more).
if(NOT DEFINED CACHE{CHARWELD_HAVE_XATTR})
  include(CheckCXXSourceCompiles)
  check_cxx_source_compiles([[
    #include <sys/types.h>
    #include <sys/xattr.h>
    int main() {
      char buffer[16];
      return static_cast<int>(listxattr("a", buffer, sizeof buffer) + getxattr("a", "b", buffer, sizeof buffer) +
          fsetxattr(0, "b", buffer, 1, 0) + fremovexattr(0, "b"));
    }]] charweld_has_linux_xattr)
  set(CHARWELD_HAVE_XATTR ${charweld_has_linux_xattr} CACHE BOOL
      "Access lists and extended attributes copied to the mended font (listxattr, getxattr, fsetxattr, fremovexattr)")
endif()
# Where struct statfs is declared: <sys/statfs.h> on Linux, <sys/mount.h> on the BSDs and macOS.
check_include_file_cxx(sys/statfs.h CHARWELD_HAVE_SYS_STATFS_H)
# Where major and minor are declared: <sys/sysmacros.h> on Linux, <sys/types.h> elsewhere.
check_include_file_cxx(sys/sysmacros.h CHARWELD_HAVE_SYS_SYSMACROS_H)

unset(CMAKE_REQUIRED_DEFINITIONS)
configure_file(${CMAKE_CURRENT_LIST_DIR}/features.h.in ${CMAKE_BINARY_DIR}/generated/os/posix/features.h)
target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated)
