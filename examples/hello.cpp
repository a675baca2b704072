// The smallest nivor program: start a thread, interrupt it while it waits,
// and join it.
#include <iostream>

#include "nivor/thread.hpp"

int main() {
  nivor::mutex m;
  nivor::condition_variable cv;
  bool interrupted = false;
  nivor::thread worker([&] {
    nivor::unique_lock<nivor::mutex> lk(m);
    try {
      for (;;) cv.wait(lk);  // an interruption point
    } catch (const nivor::thread_interrupted&) {
      interrupted = true;
    }
  });
  worker.interrupt();
  worker.join();
  std::cout << "worker was " << (interrupted ? "interrupted in its wait" : "not interrupted")
            << " and has been joined\n";
  return interrupted ? 0 : 1;
}
