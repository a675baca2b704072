# The Debian packages, made by `cpack -G DEB` in a configured build (the
# install preset's, for example):
#   libnivor-thread<SOVERSION>  the shared library and the license;
#   libnivor-thread-dev         headers, CMake package, pkg-config file, the
#                               .so link and the ThreadSanitizer suppressions;
#                               it depends on the library package of exactly
#                               its own version.
# Included from the top-level CMakeLists.txt inside its install block; the
# components are the install components there.
set(CPACK_PACKAGE_NAME nivor-thread)
set(CPACK_PACKAGE_VENDOR "The nivor authors")
set(NIVOR_PACKAGE_CONTACT "The nivor authors <nivor@localhost>"
  CACHE STRING "The Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${NIVOR_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(nivor_runtime_package libnivor-thread${NIVOR_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${nivor_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The C and C++ runtime dependencies, from the library's own needs.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# A shlibs file and the ldconfig trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "The shared library of nivor, C++17 threads with interruption, futures with\n"
  "continuations and a stoppable pool. Programs built against nivor need it.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libnivor-thread-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The headers share layouts with the library: the library of another
# version is not good enough.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${nivor_runtime_package} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "The development files of nivor: headers, the CMake package\n"
  "(find_package(nivor_thread)), the pkg-config file (nivor-thread) and\n"
  "ThreadSanitizer suppressions for programs that use nivor.")
# (The strings above are lists of lines; one text each.)
string(REPLACE ";" "" CPACK_COMPONENT_RUNTIME_DESCRIPTION "${CPACK_COMPONENT_RUNTIME_DESCRIPTION}")
string(REPLACE ";" "" CPACK_COMPONENT_DEV_DESCRIPTION "${CPACK_COMPONENT_DEV_DESCRIPTION}")

include(CPack)
