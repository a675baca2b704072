# Run with cmake -P. Installs the (checking) build NIVOR_BUILD_DIR into a
# fresh prefix under NIVOR_WORK_DIR, then compiles main.cpp against it by
# hand, with no definition and no pkg-config: the program must check. The
# same source compiled with the opposite definition must fail to compile,
# naming the define.
cmake_minimum_required(VERSION 3.25)

foreach(var NIVOR_BUILD_DIR NIVOR_WORK_DIR NIVOR_CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "consumer_test.cmake needs -D${var}=...")
  endif()
endforeach()

set(prefix ${NIVOR_WORK_DIR}/prefix)
set(source ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
file(REMOVE_RECURSE ${NIVOR_WORK_DIR})
file(MAKE_DIRECTORY ${NIVOR_WORK_DIR})

function(run)
  message(STATUS "lock-order consumer: ${ARGN}")
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lock-order consumer: failed (${rc}): ${ARGN}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${NIVOR_BUILD_DIR} --prefix ${prefix})
file(GLOB_RECURSE library ${prefix}/*/libnivor_thread.so)
if(NOT library)
  message(FATAL_ERROR "lock-order consumer: no libnivor_thread.so under ${prefix}")
endif()
get_filename_component(libdir ${library} DIRECTORY)

run(${NIVOR_CXX_COMPILER} -std=c++17 -I${prefix}/include ${source}
  -L${libdir} -lnivor_thread -pthread -Wl,-rpath,${libdir} -o ${NIVOR_WORK_DIR}/consumer)
run(${NIVOR_WORK_DIR}/consumer)

execute_process(
  COMMAND ${NIVOR_CXX_COMPILER} -std=c++17 -DNIVOR_LOCK_ORDER_CHECKS=0 -I${prefix}/include
    -fsyntax-only ${source}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "lock-order consumer: compiled with the opposite definition")
endif()
if(NOT out MATCHES "NIVOR_LOCK_ORDER_CHECKS differs from the setting this nivor library was built with")
  message(FATAL_ERROR "lock-order consumer: refused, but not for the setting:\n${out}")
endif()
