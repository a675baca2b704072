# The conformance suite, built twice from the same sources: conformance_nivor
# against the library, conformance_std against the standard library
# (-DNIVOR_CONFORMANCE_STD), so every row is shown to hold for both. Both
# carry the labels "unit" and "conformance". Included from tests/CMakeLists.txt.
file(GLOB NIVOR_CONFORMANCE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/conformance/*.cpp)
find_package(Threads REQUIRED)
set(NIVOR_CONFORMANCE_FLAVOURS nivor std)
if(NIVOR_SANITIZER STREQUAL "thread")
  # libstdc++'s futures and notify_all_at_thread_exit synchronise inside the
  # uninstrumented libstdc++.so, which ThreadSanitizer cannot see: it would
  # report races in the standard library, not in these rows.
  set(NIVOR_CONFORMANCE_FLAVOURS nivor)
endif()
foreach(flavour IN LISTS NIVOR_CONFORMANCE_FLAVOURS)
  set(name conformance_${flavour})
  add_executable(${name} ${NIVOR_CONFORMANCE_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/conformance)
  target_compile_options(${name} PRIVATE ${NIVOR_WARNINGS})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  if(flavour STREQUAL "nivor")
    target_link_libraries(${name} PRIVATE nivor::thread)
  else()
    target_compile_definitions(${name} PRIVATE NIVOR_CONFORMANCE_STD)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    TEST_PREFIX "${flavour}." TEST_LIST ${name}_TESTS)
  nivor_label_discovered_tests(${name}_TESTS unit conformance)
endforeach()
