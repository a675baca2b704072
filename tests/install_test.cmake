# Run with cmake -P. Configures, builds and installs the project from
# NIVOR_SOURCE_DIR into a fresh prefix under NIVOR_WORK_DIR, then builds the
# consumer in tests/consumer against the installed tree twice — once through
# find_package(nivor_thread), once through pkg-config's nivor-thread.pc —
# and runs both programs. Everything comes from the source tree; nothing is
# fetched.
cmake_minimum_required(VERSION 3.25)

foreach(var NIVOR_SOURCE_DIR NIVOR_WORK_DIR NIVOR_GENERATOR NIVOR_CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_test.cmake needs -D${var}=...")
  endif()
endforeach()

set(build_dir ${NIVOR_WORK_DIR}/build)
set(prefix ${NIVOR_WORK_DIR}/prefix)
set(consumer_src ${NIVOR_SOURCE_DIR}/tests/consumer)
file(REMOVE_RECURSE ${NIVOR_WORK_DIR})
file(MAKE_DIRECTORY ${NIVOR_WORK_DIR})

function(run)
  message(STATUS "install test: ${ARGN}")
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install test: failed (${rc}): ${ARGN}")
  endif()
endfunction()

# The project alone: no tests, examples or benchmarks, so nothing beyond a
# compiler and CMake is needed. The configured prefix differs from the one
# installed into, which shows that the installed files do not depend on it.
run(${CMAKE_COMMAND} -S ${NIVOR_SOURCE_DIR} -B ${build_dir} -G ${NIVOR_GENERATOR}
  -DCMAKE_CXX_COMPILER=${NIVOR_CXX_COMPILER} -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX=${NIVOR_WORK_DIR}/configured-prefix
  -DNIVOR_BUILD_TESTS=OFF -DNIVOR_BUILD_EXAMPLES=OFF -DNIVOR_BUILD_BENCHMARKS=OFF)
run(${CMAKE_COMMAND} --build ${build_dir} --parallel 2)
run(${CMAKE_COMMAND} --install ${build_dir} --prefix ${prefix})

# The installed tree: headers, the library with its version links, the CMake
# package and the pkg-config file; the test support stays out.
file(GLOB_RECURSE config_files RELATIVE ${prefix} ${prefix}/*/nivor_thread-config.cmake)
file(GLOB_RECURSE pc_files RELATIVE ${prefix} ${prefix}/*/nivor-thread.pc)
file(GLOB_RECURSE libraries RELATIVE ${prefix} ${prefix}/*/libnivor_thread.so*)
list(SORT libraries)
foreach(required include/nivor/thread.hpp include/nivor/system/error_code.hpp)
  if(NOT EXISTS ${prefix}/${required})
    message(FATAL_ERROR "install test: ${required} was not installed")
  endif()
endforeach()
if(NOT config_files OR NOT pc_files)
  message(FATAL_ERROR "install test: package files missing (config: '${config_files}', pc: '${pc_files}')")
endif()
list(LENGTH libraries n)
if(NOT n EQUAL 3)
  message(FATAL_ERROR "install test: expected libnivor_thread.so, .so.0 and .so.0.1.0, got '${libraries}'")
endif()
file(GLOB_RECURSE leaked ${prefix}/*fault_injection* ${prefix}/*gtest*)
if(leaked)
  message(FATAL_ERROR "install test: test files were installed: ${leaked}")
endif()
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${prefix}/${pc_file} DIRECTORY)

# A consumer through the CMake package.
run(${CMAKE_COMMAND} -S ${consumer_src} -B ${NIVOR_WORK_DIR}/consumer -G ${NIVOR_GENERATOR}
  -DCMAKE_CXX_COMPILER=${NIVOR_CXX_COMPILER} -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${NIVOR_WORK_DIR}/consumer)
run(${NIVOR_WORK_DIR}/consumer/nivor_consumer)

# The same program through pkg-config alone, on a plain compiler command line.
find_program(pkg_config NAMES pkg-config pkgconf REQUIRED)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir}
    ${pkg_config} --cflags --libs nivor-thread
  OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install test: pkg-config does not know nivor-thread (${pc_dir})")
endif()
message(STATUS "install test: pkg-config --cflags --libs nivor-thread: ${pc_flags}")
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
set(pc_program ${NIVOR_WORK_DIR}/nivor_consumer_pkgconfig)
run(${NIVOR_CXX_COMPILER} -std=c++17 -Wall -Wextra -Wpedantic -Werror
  ${consumer_src}/consumer.cpp -o ${pc_program} ${pc_flags})
# The program finds the library where the .pc file says it is.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir}
    ${pkg_config} --variable=libdir nivor-thread
  OUTPUT_VARIABLE pc_libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${pc_libdir} ${pc_program})
message(STATUS "install test: both consumers built and ran against ${prefix}")
