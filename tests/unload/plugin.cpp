// A plugin that links the library: a program dlopen()s it, stores a
// thread-specific value through it on a thread of its own and dlclose()s it
// again while that thread still runs (test_unload.cpp).
#include "nivor/thread/tss.hpp"

extern "C" __attribute__((visibility("default"))) void nivor_plugin_store(
    const void* key, void (*invoker)(void (*)(void*), void*), void (*cleanup)(void*), void* value) {
  nivor::detail::set_tss_data(key, invoker, cleanup, value, false);
}
