// A bounded producer/consumer pipeline, shut down by interruption.
//
//   source --> [raw queue] --> 3 workers --> [done queue] --> sink
//
// The source numbers items without end; each worker takes an item, spends a
// little simulated I/O time on it (an interruptible sleep) and computes its
// result; the sink checks and counts results. Both queues are bounded
// (mutex + two condition variables), so a fast stage waits for a slow one.
//
// Once the sink has accepted enough results, main interrupts every stage.
// Wherever a stage is (waiting for room, waiting for an item, in its
// simulated work, or between items), it receives thread_interrupted at that
// interruption point, records where it was and which item it held, and
// ends. The check afterwards is the point of a clean shutdown: every item
// the source made is accounted for exactly once, delivered, still queued,
// or held by a stage when it stopped, and every delivered result is right.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "nivor/thread.hpp"

namespace {

struct item {
  std::uint64_t id;
  std::uint64_t value;
};

// The "work": the length of the Collatz sequence from id + 27.
std::uint64_t compute(std::uint64_t id) {
  std::uint64_t n = id + 27, steps = 0;
  while (n != 1) {
    n = (n % 2) ? 3 * n + 1 : n / 2;
    ++steps;
  }
  return steps;
}

// A FIFO of at most `capacity` items. push waits while full and pop while
// empty; both waits are interruption points, and an interrupted push or pop
// leaves the queue unchanged. Any number of threads may push and pop.
template <class T>
class bounded_queue {
 public:
  explicit bounded_queue(std::size_t capacity) : capacity_(capacity) {}

  void push(T value) {
    nivor::unique_lock<nivor::mutex> lk(m_);
    not_full_.wait(lk, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(value));
    not_empty_.notify_one();
  }

  T pop() {
    nivor::unique_lock<nivor::mutex> lk(m_);
    not_empty_.wait(lk, [&] { return !items_.empty(); });
    T value = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  // Everything still queued; for after the shutdown.
  std::deque<T> drain() {
    nivor::lock_guard<nivor::mutex> lk(m_);
    return std::exchange(items_, {});
  }

 private:
  const std::size_t capacity_;
  nivor::mutex m_;
  nivor::condition_variable not_full_;
  nivor::condition_variable not_empty_;
  std::deque<T> items_;
};

// What a stage reports once it has stopped. Written by the stage, read by
// main after join (which orders the two).
struct stage_report {
  std::string name;
  const char* stopped_in = "did not stop by interruption";
  bool holding = false;
  item held{};
};

constexpr std::size_t queue_capacity = 8;
constexpr std::uint64_t results_wanted = 500;

bounded_queue<item> raw_queue(queue_capacity);
bounded_queue<item> done_queue(queue_capacity);

// The sink's progress, which main waits on.
nivor::mutex progress_mutex;
nivor::condition_variable progress_changed;
std::uint64_t delivered_count = 0;
std::vector<item> delivered;  // guarded by progress_mutex

std::uint64_t produced_count = 0;  // written by the source only

void source(stage_report& report) {
  const char* where = "between items";
  try {
    for (std::uint64_t id = 0;; ++id) {
      where = "between items";
      nivor::this_thread::interruption_point();
      report.held = item{id, id};
      report.holding = true;
      produced_count = id + 1;
      where = "waiting for room in the raw queue";
      raw_queue.push(report.held);
      report.holding = false;
    }
  } catch (const nivor::thread_interrupted&) {
    report.stopped_in = where;
  }
}

void worker(stage_report& report) {
  const char* where = "between items";
  try {
    for (;;) {
      where = "between items";
      nivor::this_thread::interruption_point();
      where = "waiting for an item";
      report.held = raw_queue.pop();
      report.holding = true;
      where = "in simulated I/O (an interruptible sleep)";
      nivor::this_thread::sleep_for(std::chrono::microseconds(100));
      report.held.value = compute(report.held.id);
      where = "waiting for room in the done queue";
      done_queue.push(report.held);
      report.holding = false;
    }
  } catch (const nivor::thread_interrupted&) {
    report.stopped_in = where;
  }
}

void sink(stage_report& report) {
  const char* where = "between items";
  try {
    for (;;) {
      where = "between items";
      nivor::this_thread::interruption_point();
      where = "waiting for a result";
      const item r = done_queue.pop();
      nivor::lock_guard<nivor::mutex> lk(progress_mutex);
      delivered.push_back(r);
      ++delivered_count;
      progress_changed.notify_all();
    }
  } catch (const nivor::thread_interrupted&) {
    report.stopped_in = where;
  }
}

}  // namespace

int main() {
  std::vector<stage_report> reports(5);
  reports[0].name = "source";
  reports[1].name = "worker 1";
  reports[2].name = "worker 2";
  reports[3].name = "worker 3";
  reports[4].name = "sink";

  std::cout << "pipeline: a source, 3 workers and a sink joined by two bounded queues of "
            << queue_capacity << " items\n";
  std::vector<nivor::thread> stages;
  stages.emplace_back(&source, std::ref(reports[0]));
  for (std::size_t i = 1; i <= 3; ++i) stages.emplace_back(&worker, std::ref(reports[i]));
  stages.emplace_back(&sink, std::ref(reports[4]));

  {
    nivor::unique_lock<nivor::mutex> lk(progress_mutex);
    progress_changed.wait(lk, [] { return delivered_count >= results_wanted; });
  }
  std::cout << "the sink has accepted " << results_wanted << " results: interrupting all "
            << stages.size() << " stages\n";
  for (nivor::thread& t : stages) t.interrupt();
  for (nivor::thread& t : stages) t.join();
  std::cout << "every stage has been joined\n";

  bool ok = true;
  // Every item made is accounted for exactly once.
  std::vector<int> seen(produced_count, 0);
  std::size_t held = 0;
  auto account = [&](const item& x) {
    if (x.id < seen.size()) {
      ++seen[x.id];
    } else {
      ok = false;
    }
  };
  for (const item& r : delivered) {
    account(r);
    if (r.value != compute(r.id)) {
      std::cout << "  WRONG result for item " << r.id << "\n";
      ok = false;
    }
  }
  const std::deque<item> left_raw = raw_queue.drain();
  const std::deque<item> left_done = done_queue.drain();
  for (const item& x : left_raw) account(x);
  for (const item& x : left_done) account(x);
  for (const stage_report& r : reports) {
    std::cout << "  " << r.name << " stopped " << r.stopped_in;
    if (r.holding) {
      std::cout << ", holding item " << r.held.id;
      account(r.held);
      ++held;
    }
    std::cout << "\n";
    if (std::string(r.stopped_in) == "did not stop by interruption") ok = false;
  }
  for (std::size_t id = 0; id < seen.size(); ++id) {
    if (seen[id] != 1) {
      std::cout << "  item " << id << " accounted for " << seen[id] << " times\n";
      ok = false;
    }
  }
  std::cout << "accounting: " << produced_count << " items made = " << delivered.size()
            << " delivered + " << left_raw.size() << " still in the raw queue + "
            << left_done.size() << " still in the done queue + " << held
            << " held by stages when they stopped\n";
  if (delivered.size() < results_wanted) ok = false;
  std::cout << (ok ? "every delivered result was right and no item was lost or duplicated: "
                     "clean shutdown\n"
                   : "CHECK FAILED\n");
  return ok ? 0 : 1;
}
