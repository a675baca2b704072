# Run as a test (cmake -P) with COMPILER, STD, SOURCE and INCLUDES (a list
# of directories): preprocesses SOURCE, which includes nivor/thread.hpp, and
# fails when the macros it leaves defined show a platform detail of the
# library:
# - any NIVOR_POSIX_ macro: the platform layer's choices are its own and
#   are undefined at the end of the headers that make them;
# - <sys/syscall.h> (SYS_gettid, SYS_futex and their __NR_ forms): the
#   system calls are the library's, made from its sources. Checked for
#   C++17 only: the C++20 standard library's atomic waits include that
#   header themselves.
foreach(var COMPILER STD SOURCE INCLUDES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "platform_leaks.cmake: ${var} is not set")
  endif()
endforeach()
set(include_flags "")
foreach(dir IN LISTS INCLUDES)
  list(APPEND include_flags "-I${dir}")
endforeach()
execute_process(
  COMMAND ${COMPILER} -std=c++${STD} -E -dM ${include_flags} ${SOURCE}
  OUTPUT_VARIABLE macros
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "preprocessing ${SOURCE} failed:\n${errors}")
endif()
set(leaks "")
string(REGEX MATCHALL "#define NIVOR_POSIX_[A-Za-z0-9_]*" posix_macros "${macros}")
list(APPEND leaks ${posix_macros})
if(STD LESS 20)
  string(REGEX MATCHALL "#define (SYS|__NR)_(gettid|futex)[ \n]" syscall_macros "${macros}")
  list(APPEND leaks ${syscall_macros})
endif()
if(leaks)
  list(JOIN leaks "\n  " shown)
  message(FATAL_ERROR "nivor/thread.hpp leaves platform details defined:\n  ${shown}")
endif()
message(STATUS "no platform macro leaks from nivor/thread.hpp (c++${STD})")
