// What a program gets from nivor/thread.hpp, read as the preprocessor's
// list of macros by tests/strict_headers/platform_leaks.cmake: the
// platform layer's choices and the library's own system headers stay
// inside the library.
#include "nivor/thread.hpp"
