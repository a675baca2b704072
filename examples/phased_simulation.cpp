// A phased simulation with a bounded pool of checkpoint writers.
//
// Heat spreads along a rod of cells. Eight workers each own a strip of the
// rod; every time step has two phases, met at a barrier:
//   1. each worker computes its strip's next temperatures from the current
//      ones (reading its neighbours' edge cells);
//   2. the barrier's completion function, run once by the last worker to
//      arrive, swaps the current and next buffers and counts the step,
//      before any worker goes on.
// Every tenth step each worker also writes a checkpoint of its strip. The
// "disk" takes at most two writers at a time, which a counting semaphore
// enforces; the others wait for a permit. A latch holds the workers until
// the rod is set up, and main waits on a second latch for them to finish.
//
// At the end the rod must equal the same simulation computed on one thread,
// every step must have completed exactly once, and no more than two writers
// may ever have been on the disk together.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <utility>
#include <vector>

#include "nivor/thread.hpp"

namespace {

constexpr std::size_t cells = 4096;
constexpr unsigned workers = 8;
constexpr unsigned steps = 300;
constexpr unsigned checkpoint_every = 10;
constexpr double alpha = 0.25;

void step_cells(const std::vector<double>& cur, std::vector<double>& next, std::size_t begin,
                std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    const double left = i == 0 ? cur[i] : cur[i - 1];
    const double right = i + 1 == cells ? cur[i] : cur[i + 1];
    next[i] = cur[i] + alpha * (left - 2 * cur[i] + right);
  }
}

std::vector<double> initial_rod() {
  std::vector<double> rod(cells, 0.0);
  for (std::size_t i = cells / 2 - 64; i < cells / 2 + 64; ++i) rod[i] = 100.0;
  return rod;
}

// The disk: a counting semaphore of two permits guards it, and it counts
// how many writers are on it at once, to check that the bound holds.
class checkpoint_disk {
 public:
  void write(const std::vector<double>& rod, std::size_t begin, std::size_t end,
             std::vector<double>& image) {
    permits_.acquire();
    const int now = ++writing_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    for (std::size_t i = begin; i < end; ++i) image[i] = rod[i];
    ++writes_;
    --writing_;
    permits_.release();
  }
  int most_at_once() const { return most_.load(); }
  unsigned writes() const { return writes_.load(); }

 private:
  nivor::counting_semaphore<2> permits_{2};
  std::atomic<int> writing_{0}, most_{0};
  std::atomic<unsigned> writes_{0};
};

}  // namespace

int main() {
  std::vector<double> a, b(cells), image(cells);
  std::vector<double>* cur = &a;
  std::vector<double>* next = &b;
  unsigned completed = 0;
  auto end_of_step = [&]() noexcept {
    std::swap(cur, next);
    ++completed;
  };
  nivor::barrier<decltype(end_of_step)> step_done(workers, end_of_step);
  nivor::latch ready(1), finished(workers);
  checkpoint_disk disk;

  std::vector<nivor::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&, w] {
      const std::size_t begin = cells * w / workers, end = cells * (w + 1) / workers;
      ready.wait();
      for (unsigned s = 1; s <= steps; ++s) {
        step_cells(*cur, *next, begin, end);
        step_done.arrive_and_wait();  // the completion swapped the buffers
        if (s % checkpoint_every == 0) disk.write(*cur, begin, end, image);
      }
      finished.count_down();
    });
  }
  a = initial_rod();
  ready.count_down();
  finished.wait();
  for (auto& t : pool) t.join();

  // The same simulation on one thread.
  std::vector<double> x = initial_rod(), y(cells);
  for (unsigned s = 0; s < steps; ++s) {
    step_cells(x, y, 0, cells);
    std::swap(x, y);
  }
  double worst = 0.0, heat = 0.0;
  for (std::size_t i = 0; i < cells; ++i) {
    worst = std::fmax(worst, std::fabs(x[i] - (*cur)[i]));
    heat += (*cur)[i];
  }
  const bool ok = worst == 0.0 && completed == steps && disk.most_at_once() <= 2 &&
                  disk.writes() == workers * (steps / checkpoint_every) && image == *cur;
  std::cout << "phased simulation: " << workers << " workers, " << completed << " steps, "
            << disk.writes() << " checkpoint writes, at most " << disk.most_at_once()
            << " writers at once, total heat " << heat << ", largest difference from one thread "
            << worst << (ok ? ": ok" : ": MISMATCH") << "\n";
  return ok ? 0 : 1;
}
