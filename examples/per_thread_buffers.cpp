// Per-thread log buffers that flush themselves when their thread ends.
//
// Each thread logs into its own buffer, held by a thread_specific_ptr, so
// logging takes no lock. The pointer's cleanup function flushes a buffer
// into the shared journal, as one block, when its thread ends. Each worker
// also registers two exit functions with this_thread::at_thread_exit; they
// run before thread-specific values are disposed of, newest first, so the
// lines they log still reach the journal in the same block.
//
// The workers are detached. Main learns that they are completely done,
// buffers flushed, through notify_all_at_thread_exit: each worker counts
// itself finished under a mutex and hands the lock over; the library
// unlocks it and notifies only after the thread's exit functions and
// thread-specific values are gone. So when main sees the count complete,
// every block is in the journal.
#include <cstddef>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "nivor/thread.hpp"

namespace {

constexpr int worker_count = 4;
constexpr int items_per_worker = 5;

// The shared destination of flushed buffers.
struct journal_t {
  nivor::mutex m;
  std::vector<std::string> lines;
  int blocks = 0;
  int flushed_elsewhere = 0;  // flushes that ran on another thread than the owner's
};
journal_t journal;

struct line_buffer {
  nivor::thread::id owner = nivor::this_thread::get_id();
  std::vector<std::string> lines;
};

// The cleanup function: runs on the owning thread when it ends (or when the
// value is replaced by reset()).
void flush(line_buffer* b) {
  {
    nivor::lock_guard<nivor::mutex> lk(journal.m);
    journal.lines.insert(journal.lines.end(), b->lines.begin(), b->lines.end());
    ++journal.blocks;
    if (b->owner != nivor::this_thread::get_id()) ++journal.flushed_elsewhere;
  }
  delete b;
}

nivor::thread_specific_ptr<line_buffer> buffer(&flush);

// Lock-free for the caller: the buffer is the calling thread's own.
void log_line(const std::string& text) {
  if (!buffer.get()) buffer.reset(new line_buffer);
  buffer->lines.push_back(text);
}

// Never destroyed: a detached worker may still be inside notify_all on the
// condition, after unlocking the mutex, when main returns and static
// objects are destroyed.
nivor::mutex& done_mutex = *new nivor::mutex;
nivor::condition_variable& done_cv = *new nivor::condition_variable;
int finished_workers = 0;  // guarded by done_mutex

std::string worker_name(int w) {
  return "worker-" + std::to_string(w);
}

void worker(int w) {
  const std::string me = worker_name(w);
  nivor::this_thread::at_thread_exit([me] { log_line(me + ": first exit function"); });
  nivor::this_thread::at_thread_exit([me] { log_line(me + ": second exit function"); });
  for (int i = 0; i < items_per_worker; ++i) {
    log_line(me + ": item " + std::to_string(i) + " on thread '" + nivor::this_thread::get_name() +
             "'");
  }
  nivor::unique_lock<nivor::mutex> lk(done_mutex);
  ++finished_workers;
  nivor::notify_all_at_thread_exit(done_cv, std::move(lk));
}

// What worker w's block must be, in order.
std::vector<std::string> expected_block(int w) {
  const std::string me = worker_name(w);
  std::vector<std::string> block;
  for (int i = 0; i < items_per_worker; ++i) {
    block.push_back(me + ": item " + std::to_string(i) + " on thread '" + me + "'");
  }
  block.push_back(me + ": second exit function");  // registered last, runs first
  block.push_back(me + ": first exit function");
  return block;
}

}  // namespace

int main() {
  std::cout << "per-thread buffers: " << worker_count << " detached workers log "
            << items_per_worker << " lines each into their own thread_specific_ptr buffer\n";
  for (int w = 0; w < worker_count; ++w) {
    nivor::thread_attributes attrs;
    attrs.set_name(worker_name(w));
    attrs.set_stack_size(256 * 1024);
    nivor::thread(attrs, &worker, w).detach();
  }

  log_line("main: started the workers");
  {
    nivor::unique_lock<nivor::mutex> lk(done_mutex);
    done_cv.wait(lk, [] { return finished_workers == worker_count; });
  }
  std::cout << "all workers notified their end (notify_all_at_thread_exit)\n";
  // The main thread's own exit sequence does not run when main returns (the
  // process just exits), so main flushes its buffer itself.
  log_line("main: all workers done");
  buffer.reset();

  bool ok = true;
  nivor::lock_guard<nivor::mutex> lk(journal.m);
  for (int w = 0; w < worker_count; ++w) {
    const std::vector<std::string> want = expected_block(w);
    std::size_t at = 0;
    while (at < journal.lines.size() && journal.lines[at] != want.front()) ++at;
    bool found = at + want.size() <= journal.lines.size();
    for (std::size_t i = 0; found && i < want.size(); ++i) {
      found = journal.lines[at + i] == want[i];
    }
    std::cout << "  " << worker_name(w) << ": "
              << (found ? "its " + std::to_string(want.size()) +
                              " lines arrived as one block, exit functions newest first, "
                              "before the notification"
                        : std::string("its block is MISSING or out of order"))
              << "\n";
    ok = ok && found;
  }
  const bool main_block = journal.lines.size() >= 2 &&
                          journal.lines[journal.lines.size() - 2] == "main: started the workers" &&
                          journal.lines.back() == "main: all workers done";
  std::cout << "  main: " << (main_block ? "flushed its own buffer last, with reset()" : "MISSING")
            << "\n";
  ok = ok && main_block;
  const std::size_t want_lines = worker_count * (items_per_worker + 2) + 2;
  ok = ok && journal.lines.size() == want_lines && journal.blocks == worker_count + 1 &&
       journal.flushed_elsewhere == 0;
  std::cout << "journal: " << journal.lines.size() << " lines in " << journal.blocks << " blocks, "
            << (journal.flushed_elsewhere == 0 ? "each" : "NOT each")
            << " flushed on the thread that wrote it\n";
  std::cout << (ok ? "every buffer was flushed at its thread's exit\n" : "CHECK FAILED\n");
  return ok ? 0 : 1;
}
