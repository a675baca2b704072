# Per-area settings for the test programs (included by tests/CMakeLists.txt
# after every test_<area> target exists). Append small sections.

# test_cpu_info runs the library's internal processor-count parsers on
# sample file contents, so it compiles their source in.
if(TARGET test_cpu_info)
  target_sources(test_cpu_info PRIVATE ${PROJECT_SOURCE_DIR}/src/pthread/cpu_info.cpp)
  target_include_directories(test_cpu_info PRIVATE ${PROJECT_SOURCE_DIR}/src)
endif()

# test_exports lists the built library's dynamic symbols with nm and
# compares them with the checked-in exports.txt. A build with the lock-order
# checker exports the checker too: there the list expected is exports.txt
# followed by exports_lock_order.txt.
if(TARGET test_exports)
  set(NIVOR_EXPECTED_EXPORTS ${CMAKE_CURRENT_SOURCE_DIR}/exports.txt)
  if(NIVOR_LOCK_ORDER_CHECKS)
    set(NIVOR_EXPECTED_EXPORTS ${CMAKE_CURRENT_BINARY_DIR}/exports_with_lock_order.txt)
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/exports.txt nivor_exports)
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/exports_lock_order.txt nivor_lock_order_exports)
    file(CONFIGURE OUTPUT ${NIVOR_EXPECTED_EXPORTS}
      CONTENT "${nivor_exports}\n${nivor_lock_order_exports}" @ONLY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/exports.txt ${CMAKE_CURRENT_SOURCE_DIR}/exports_lock_order.txt)
  endif()
  set(NIVOR_NM "${CMAKE_NM}")
  if(NOT NIVOR_NM)
    set(NIVOR_NM nm)
  endif()
  target_compile_definitions(test_exports PRIVATE
    NIVOR_NM="${NIVOR_NM}"
    NIVOR_THREAD_LIBRARY="$<TARGET_FILE:nivor_thread>"
    NIVOR_EXPORTS_FILE="${NIVOR_EXPECTED_EXPORTS}")
endif()

# The install test: configure, build and install the project into a fresh
# prefix, then build tests/consumer against the installed tree (CMake package
# and pkg-config) and run it. It builds without sanitizers whatever this tree
# uses, so it runs once, in the plain configuration.
if(NIVOR_SANITIZER STREQUAL "")
  add_test(NAME install.consumer
    COMMAND ${CMAKE_COMMAND}
      -DNIVOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DNIVOR_WORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install-test
      -DNIVOR_GENERATOR=${CMAKE_GENERATOR}
      -DNIVOR_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/install_test.cmake)
  set_tests_properties(install.consumer PROPERTIES LABELS "install" TIMEOUT 900 PROCESSORS 2)
endif()

# Clang's thread-safety analysis over the lock annotations: one translation
# unit must pass it cleanly, another (which breaks a lock rule on purpose)
# must be rejected, which shows the analysis is really at work. Only where
# clang++ is installed, and once (the sanitizers change nothing here).
find_program(NIVOR_CLANGXX NAMES clang++)
if(NIVOR_CLANGXX AND NIVOR_SANITIZER STREQUAL "")
  set(NIVOR_TSA_FLAGS -std=c++17 -fsyntax-only -Wthread-safety -Werror
    -I${PROJECT_SOURCE_DIR}/include)
  add_test(NAME thread_safety.annotations_hold
    COMMAND ${NIVOR_CLANGXX} ${NIVOR_TSA_FLAGS}
      ${CMAKE_CURRENT_SOURCE_DIR}/thread_safety/annotations_hold.cpp)
  add_test(NAME thread_safety.violation_rejected
    COMMAND ${NIVOR_CLANGXX} ${NIVOR_TSA_FLAGS}
      ${CMAKE_CURRENT_SOURCE_DIR}/thread_safety/violation_rejected.cpp)
  # Rejected for the reason intended, not for any error at all.
  set_tests_properties(thread_safety.violation_rejected PROPERTIES PASS_REGULAR_EXPRESSION
    "writing variable 'value' requires holding mutex 'm' exclusively")
  set_tests_properties(thread_safety.annotations_hold thread_safety.violation_rejected
    PROPERTIES LABELS "thread_safety")
endif()

# Stress programs (tests/test_stress_*.cpp): their cases carry the label
# "stress" as well as "unit", so `ctest -L stress` runs the stress suite
# alone. The cases are discovered when the tests run, so the label is added
# then, by a script that runs after the discovery scripts and walks the list
# of names each discovery leaves in <program>_TESTS.
file(GLOB NIVOR_STRESS_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_stress_*.cpp)
set(NIVOR_STRESS_LABELS_SCRIPT "")
foreach(src IN LISTS NIVOR_STRESS_SOURCES)
  get_filename_component(name ${src} NAME_WE)
  string(APPEND NIVOR_STRESS_LABELS_SCRIPT
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"unit;stress\")\n"
    "endforeach()\n")
endforeach()
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/stress_labels.cmake
  CONTENT "${NIVOR_STRESS_LABELS_SCRIPT}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  ${CMAKE_CURRENT_BINARY_DIR}/stress_labels.cmake)

# Every public header compiled under a strict warning set with g++ and
# clang++, C++17 and C++20.
include(${CMAKE_CURRENT_SOURCE_DIR}/strict_headers/strict_headers.cmake)

# The conformance suite, against nivor and against std.
include(${CMAKE_CURRENT_SOURCE_DIR}/conformance/conformance.cmake)

# The lock-order checker's tests read function names from the stacks in the
# reports, so the program's own functions are in its dynamic symbol table.
if(TARGET test_lock_order)
  set_target_properties(test_lock_order PROPERTIES ENABLE_EXPORTS ON)
endif()
