// A parallel search that stops as soon as one worker finds the answer.
//
// We look for the key whose 64-bit hash is a given value. A loader thread
// "reads" the key space block by block (each read is simulated I/O, an
// interruptible sleep) into a small bounded queue; four scanner threads
// take blocks from the queue (a condition wait while it is empty) and hash
// every key in them. The scanner that finds the key interrupts every other
// thread and then publishes the key through a promise. The others are
// typically blocked at that moment, the scanners in their condition waits
// and the loader in its sleep or waiting for room in the queue; each gets
// thread_interrupted there and stops.
//
// Every thread runs a packaged_task, so what each did comes back through
// its future; main collects them all with when_all. The threads are held
// by scoped_thread objects, which interrupt and join their threads when they
// go out of scope (here each has finished its task by then).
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

// splitmix64's finaliser: a bijection, so exactly one key has each hash.
std::uint64_t hash_key(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

constexpr std::uint64_t secret_key = 3141592;
constexpr std::uint64_t block_size = 1 << 16;
constexpr std::size_t queue_capacity = 4;
constexpr int scanner_count = 4;

struct block {
  std::uint64_t first;
};

// What one thread did; the value of its future.
struct report {
  std::string name;
  std::uint64_t blocks = 0;
  bool found = false;
  std::string ending;
};

// The blocks read so far and not yet taken. pop waits while empty and
// push while full; both waits are interruption points.
class block_queue {
 public:
  void push(block b) {
    nivor::unique_lock<nivor::mutex> lk(m_);
    not_full_.wait(lk, [&] { return items_.size() < queue_capacity; });
    items_.push_back(b);
    not_empty_.notify_one();
  }
  block pop() {
    nivor::unique_lock<nivor::mutex> lk(m_);
    not_empty_.wait(lk, [&] { return !items_.empty(); });
    const block b = items_.front();
    items_.pop_front();
    not_full_.notify_one();
    return b;
  }

 private:
  nivor::mutex m_;
  nivor::condition_variable not_full_;
  nivor::condition_variable not_empty_;
  std::deque<block> items_;
};

// Everything the threads share. The thread objects are complete before the
// start gate opens and are not touched by main again until the answer is
// published, so a finder may call interrupt() on them without a lock.
struct search {
  const std::uint64_t target = hash_key(secret_key);
  block_queue blocks;
  nivor::promise<std::uint64_t> answer;
  nivor::mutex gate_mutex;
  nivor::condition_variable gate_cv;
  bool gate_open = false;
  // Last, so that it is destroyed first: each scoped_thread joins its
  // thread while everything the threads use still exists.
  std::vector<nivor::scoped_thread> threads;

  void wait_at_gate() {
    nivor::unique_lock<nivor::mutex> lk(gate_mutex);
    gate_cv.wait(lk, [&] { return gate_open; });
  }
  void open_gate() {
    nivor::lock_guard<nivor::mutex> lk(gate_mutex);
    gate_open = true;
    gate_cv.notify_all();
  }
};

report loader(search& s) {
  report r;
  r.name = "loader";
  const char* where = "waiting at the start gate";
  try {
    s.wait_at_gate();
    for (std::uint64_t first = 0;; first += block_size) {
      where = "reading a block (an interruptible sleep)";
      nivor::this_thread::sleep_for(std::chrono::microseconds(200));
      where = "waiting for room in the queue";
      s.blocks.push(block{first});
      ++r.blocks;
    }
  } catch (const nivor::thread_interrupted&) {
    r.ending = std::string("interrupted while ") + where;
  }
  return r;
}

report scanner(search& s, std::size_t self) {
  report r;
  r.name = "scanner " + std::to_string(self);
  const char* where = "waiting at the start gate";
  try {
    s.wait_at_gate();
    for (;;) {
      where = "waiting for a block (a condition wait)";
      const block b = s.blocks.pop();
      where = "scanning a block";
      for (std::uint64_t key = b.first; key < b.first + block_size; ++key) {
        if (hash_key(key) != s.target) continue;
        ++r.blocks;
        r.found = true;
        r.ending = "found key " + std::to_string(key) + " and interrupted the others";
        // Interrupt first, publish second: once main sees the answer, no
        // thread touches the thread objects any more.
        for (std::size_t i = 0; i < s.threads.size(); ++i) {
          if (i != self) s.threads[i].interrupt();
        }
        s.answer.set_value(key);
        return r;
      }
      ++r.blocks;
      where = "at the interruption point after its block";
      nivor::this_thread::interruption_point();
    }
  } catch (const nivor::thread_interrupted&) {
    r.ending = std::string("interrupted while ") + where;
  }
  return r;
}

}  // namespace

int main() {
  search s;
  std::cout << "parallel search: 1 loader and " << scanner_count
            << " scanners look for the key with hash " << std::hex << s.target << std::dec << "\n";

  std::vector<nivor::future<report>> reports;
  s.threads.reserve(1 + scanner_count);
  {
    nivor::packaged_task<report()> task([&s] { return loader(s); });
    reports.push_back(task.get_future());
    s.threads.emplace_back(std::move(task));
  }
  for (std::size_t i = 1; i <= scanner_count; ++i) {
    nivor::packaged_task<report()> task([&s, i] { return scanner(s, i); });
    reports.push_back(task.get_future());
    s.threads.emplace_back(std::move(task));
  }
  nivor::future<std::uint64_t> answer = s.answer.get_future();
  s.open_gate();

  const std::uint64_t key = answer.get();
  std::cout << "answer: key " << key << "\n";
  std::vector<nivor::future<report>> done = nivor::when_all(reports.begin(), reports.end()).get();

  bool ok = key == secret_key && hash_key(key) == s.target;
  int finders = 0, interrupted = 0;
  std::uint64_t blocks_scanned = 0, blocks_read = 0;
  for (nivor::future<report>& f : done) {
    const report r = f.get();
    std::cout << "  " << r.name << ": " << r.ending << " (" << r.blocks << " blocks)\n";
    if (r.found) ++finders;
    if (r.ending.rfind("interrupted", 0) == 0) ++interrupted;
    (r.name == "loader" ? blocks_read : blocks_scanned) += r.blocks;
  }
  ok = ok && finders == 1 && interrupted == static_cast<int>(s.threads.size()) - 1;
  // The key's block was read, and no block was scanned that was not read.
  ok = ok && blocks_read > secret_key / block_size && blocks_scanned <= blocks_read;
  std::cout << blocks_read << " blocks read, " << blocks_scanned << " scanned; " << finders
            << " finder, " << interrupted << " threads stopped by interruption\n";
  std::cout << (ok ? "the search stopped as soon as the key was found\n" : "CHECK FAILED\n");
  return ok ? 0 : 1;
  // Leaving main destroys s: its scoped_thread objects join every thread.
}
