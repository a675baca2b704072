# Per-area settings for the test programs (included by tests/CMakeLists.txt
# after every test_<area> target exists). Append small sections.

# test_cpu_info runs the library's internal processor-count parsers on
# sample file contents, so it compiles their source in.
if(TARGET test_cpu_info)
  target_sources(test_cpu_info PRIVATE ${PROJECT_SOURCE_DIR}/src/pthread/cpu_info.cpp)
  target_include_directories(test_cpu_info PRIVATE ${PROJECT_SOURCE_DIR}/src)
endif()
