// Unloading a plugin that links the library. The program does not link the
// library itself: the plugin brings it in. A thread the library did not
// start stores a thread-specific value through the plugin, which gives the
// thread a record and the process the library's thread key, whose
// destructor is the library's. The plugin is then closed while the thread
// still runs, and the thread ends: the library must still be there to run
// that destructor, so it is never unloaded.
#include <dlfcn.h>
#include <stdio.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

using store_fn = void (*)(const void*, void (*)(void (*)(void*), void*), void (*)(void*), void*);

// The value's disposal lives in the program, which stays loaded.
int key;
int value;
int disposals = 0;
void invoke(void (*f)(void*), void* v) {
  f(v);
}
void dispose(void* v) {
  if (v == &value) ++disposals;
}

bool library_loaded() {
  void* const handle = dlopen(NIVOR_LIBRARY_SONAME, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

[[noreturn]] void fail(const char* why) {
  fprintf(stderr, "%s\n", why);
  std::_Exit(1);
}

// Run in a child process (threadsafe style), so that a crash at the end of
// the thread is reported as this test's failure rather than ending the run.
TEST(UnloadDeathTest, AThreadEndsCleanlyAfterThePluginThatStoredItsValueIsClosed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        void* const plugin = dlopen(NIVOR_UNLOAD_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (!plugin) fail(dlerror());
        const auto store = reinterpret_cast<store_fn>(dlsym(plugin, "nivor_plugin_store"));
        if (!store) fail("the plugin has no nivor_plugin_store");
        if (!library_loaded()) fail("the plugin did not bring the library in");
        std::promise<void> stored;
        std::promise<void> closed;
        std::thread raw([&] {
          store(&key, &invoke, &dispose, &value);
          stored.set_value();
          closed.get_future().wait();
        });
        stored.get_future().wait();
        if (dlclose(plugin) != 0) fail(dlerror());
        // Said before the thread ends, which without the library crashes.
        const bool kept = library_loaded();
        if (!kept) fprintf(stderr, "closing the plugin unloaded the library\n");
        closed.set_value();
        raw.join();
        if (!kept) fail("the thread ended without the library");
        if (disposals != 1) fail("the value was not disposed of once at the thread's end");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
