// The lock-order checker (nivor/thread/lock_order.hpp has the contract):
// the process-wide graph of "held -> acquired" edges, each thread's list of
// held mutexes, the cycle search and the report.
//
// The checker sits below every nivor mutex, so its own bookkeeping uses
// none of them, nor anything a test program interposes (pthread_mutex_*,
// operator new, sched_yield): the graph is guarded by a futex lock of its
// own and lives in malloc'd memory. Nothing that may block on another lock
// runs under the graph lock: the call stack of a new edge is captured
// (backtrace() takes the dynamic loader's lock) and the report is made and
// handed to the handler (which may lock nivor mutexes) with the graph lock
// released.
//
// Lock order: the graph lock is a leaf; it is never held across a call that
// leaves this file except malloc and free.
#include "nivor/thread/lock_order.hpp"
#include "nivor/thread/pthread/posix.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nivor {
namespace detail {
namespace lock_order {
namespace {

// ------------------------------------------------------------ the graph lock

// A three-state futex lock (0 free, 1 held, 2 held with sleepers).
class graph_lock {
 public:
  void lock() noexcept {
    int c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      posix::futex_wait(word(), 2);
      c = state_.exchange(2, std::memory_order_acquire);
    }
  }
  void unlock() noexcept {
    if (state_.exchange(0, std::memory_order_release) == 2) {
      posix::futex_wake_one(word());
    }
  }

 private:
  int* word() noexcept { return reinterpret_cast<int*>(&state_); }
  std::atomic<int> state_{0};
};
static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic");

class graph_guard {
 public:
  explicit graph_guard(graph_lock& l) noexcept : l_(l) { l_.lock(); }
  graph_guard(const graph_guard&) = delete;
  graph_guard& operator=(const graph_guard&) = delete;
  ~graph_guard() { l_.unlock(); }

 private:
  graph_lock& l_;
};

// ------------------------------------------------------- malloc'd containers

template <class T>
struct malloc_allocator {
  using value_type = T;
  malloc_allocator() noexcept = default;
  template <class U>
  malloc_allocator(const malloc_allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    // NOLINTNEXTLINE(bugprone-sizeof-expression): T is the element type, a pointer for some maps
    void* p = std::malloc(n * sizeof(T));
    if (!p) std::abort();  // the checker cannot go on without memory
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }
  template <class U>
  bool operator==(const malloc_allocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const malloc_allocator<U>&) const noexcept {
    return false;
  }
};

template <class T>
using mvector = std::vector<T, malloc_allocator<T>>;
template <class K, class V, class H = std::hash<K>>
using mmap = std::unordered_map<K, V, H, std::equal_to<K>, malloc_allocator<std::pair<const K, V>>>;

// ------------------------------------------------------------------- graph

constexpr int max_frames = 24;

// Where and by whom an edge was first made.
struct edge_origin {
  pthread_t thread;
  pid_t tid;
  int depth;
  void* frames[max_frames];
};

using edge_key = std::pair<const void*, const void*>;  // held, acquired
struct edge_key_hash {
  std::size_t operator()(const edge_key& k) const noexcept {
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(k.first);
    const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(k.second);
    return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) ^ (b + 0x7F4A7C15ull + (a << 6)));
  }
};

struct node {
  mvector<const void*> out;  // mutexes taken while this one was held
  mvector<const void*> in;   // mutexes held while this one was taken
};

struct graph {
  graph_lock lock;
  mmap<const void*, node> nodes;
  mmap<edge_key, edge_origin, edge_key_hash> edges;
};

void erase_one(mvector<const void*>& v, const void* x) noexcept {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == x) {
      v[i] = v.back();
      v.pop_back();
      return;
    }
  }
}

// The fork handlers keep a child from inheriting the lock held by a thread
// that does not exist there.
void lock_for_fork();
void unlock_after_fork();

// Made on first use and never destroyed: mutexes are locked and destroyed
// until the very end of the process.
graph& the_graph() {
  static graph* const g = [] {
    void* p = std::malloc(sizeof(graph));
    if (!p) std::abort();
    graph* made = new (p) graph();
    posix::at_fork(lock_for_fork, unlock_after_fork, unlock_after_fork);
    return made;
  }();
  return *g;
}
void lock_for_fork() {
  the_graph().lock.lock();
}
void unlock_after_fork() {
  the_graph().lock.unlock();
}

// Nodes in the graph: a destruction with none skips the graph lock.
std::atomic<std::size_t> node_count{0};

std::atomic<bool> checking{true};
std::atomic<lock_order_handler> installed_handler{nullptr};

// A path from `from` to `to` along the edges, both ends included; empty if
// there is none. Called with the graph lock held.
mvector<const void*> find_path(graph& g, const void* from, const void* to) {
  mvector<const void*> path;
  mmap<const void*, const void*> parent;  // visited node -> the node before it
  mvector<const void*> queue;
  parent.emplace(from, nullptr);
  queue.push_back(from);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const void* n = queue[head];
    if (n == to) {
      for (const void* p = to; p != nullptr; p = parent[p]) path.push_back(p);
      for (std::size_t i = 0, j = path.size() - 1; i < j; ++i, --j) std::swap(path[i], path[j]);
      return path;
    }
    const auto it = g.nodes.find(n);
    if (it == g.nodes.end()) continue;
    for (const void* next : it->second.out) {
      if (parent.emplace(next, n).second) queue.push_back(next);
    }
  }
  return path;
}

// ------------------------------------------------------- per-thread state

constexpr unsigned max_held = 32;

// Trivially constructed and destroyed, so that it is usable at every point
// of a thread's life, thread-local and thread-specific destructors included
// (the library's record is cleaned up after the thread's C++ thread_local
// objects are gone, and locks its mutexes there).
struct thread_locks {
  const void* held[max_held];  // the mutexes, oldest first
  unsigned count[max_held];    // holds of each: more than one when recursive
  unsigned size;               // entries in use
  unsigned untracked;          // holds of mutexes beyond max_held, counted only
  bool busy;                   // inside the checker's report or its handler
};
// Every lock and unlock reaches it, so it is in the static TLS block (no
// __tls_get_addr call), which halves the checker's cost per lock. At 400
// bytes it fits the room glibc keeps for the static TLS of libraries
// loaded with dlopen (512 bytes by default: glibc.rtld.optional_static_tls).
thread_local thread_locks this_thread_locks __attribute__((tls_model("initial-exec")));
static_assert(sizeof(thread_locks) <= 400, "fits the loader's static TLS reserve");

void push(thread_locks& t, const void* m) noexcept {
  if (t.size < max_held) {
    t.held[t.size] = m;
    t.count[t.size] = 1;
    ++t.size;
  } else {
    ++t.untracked;
  }
}

// --------------------------------------------------------------- the report

struct found_edge {
  const void* held;
  const void* acquired;
  edge_origin origin;
};
using found_cycle = mvector<found_edge>;

std::string demangled_frame(const char* line) {
  // "object(mangled+0x1f) [0xaddr]": the name between '(' and '+'.
  const char* open = std::strchr(line, '(');
  const char* plus = open ? std::strchr(open, '+') : nullptr;
  if (!open || !plus || plus == open + 1) return line;
  const std::string mangled(open + 1, plus);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !name) {
    std::free(name);
    return line;
  }
  std::string s(line, open + 1);
  s += name;
  s += plus;
  std::free(name);
  return s;
}

std::string address_text(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

lock_order_report make_report(const found_cycle& cycle) {
  lock_order_report r;
  r.text = "nivor: lock-order cycle between " + std::to_string(cycle.size()) +
           " mutexes (threads taking them in these orders can deadlock):\n";
  for (std::size_t i = 0; i < cycle.size(); ++i) {
    const found_edge& e = cycle[i];
    r.mutexes.push_back(e.held);
    lock_order_edge edge;
    edge.held = e.held;
    edge.acquired = e.acquired;
    edge.thread = e.origin.thread;
    edge.thread_tid = e.origin.tid;
    if (e.origin.depth > 0) {
      char** symbols = posix::stack_symbols(e.origin.frames, e.origin.depth);
      for (int f = 0; f < e.origin.depth; ++f) {
        edge.frames.push_back(symbols ? demangled_frame(symbols[f])
                                      : address_text(e.origin.frames[f]));
      }
      std::free(symbols);
    }
    r.text += "  mutex " + address_text(e.held) + " held while mutex " + address_text(e.acquired) +
              " was taken, first by thread " + std::to_string(e.origin.tid) +
              (i + 1 == cycle.size() ? " (the acquisition that closes the cycle)" : "") + ", at:\n";
    for (std::size_t f = 0; f < edge.frames.size(); ++f) {
      r.text += "    #" + std::to_string(f) + " " + edge.frames[f] + "\n";
    }
    r.edges.push_back(std::move(edge));
  }
  return r;
}

void report(const found_cycle& cycle) noexcept {
  const lock_order_handler h = installed_handler.load(std::memory_order_acquire);
  try {
    const lock_order_report r = make_report(cycle);
    if (h) {
      h(r);
      return;
    }
    std::fputs(r.text.c_str(), stderr);
  } catch (...) {
    // No memory for the report: say so at least, and end as the default
    // does unless a handler is installed.
    std::fputs("nivor: lock-order cycle found (no memory for the report)\n", stderr);
    if (h) return;
  }
  std::fflush(stderr);
  std::abort();
}

// ------------------------------------------------------- making the edges

// The stack of the acquisition, less the checker's own frames (this
// function, record_edges, acquire).
__attribute__((noinline)) int capture(void** frames) noexcept {
  constexpr int skip = 3;
  void* all[max_frames + skip];
  const int n = posix::stack_capture(all, max_frames + skip);
  const int kept = n > skip ? n - skip : 0;
  for (int i = 0; i < kept; ++i) frames[i] = all[i + skip];
  return kept;
}

// Adds held -> m for every mutex `t` holds, reporting each new edge that
// closes a cycle.
__attribute__((noinline)) void record_edges(thread_locks& t, const void* m) noexcept {
  graph& g = the_graph();
  const void* fresh[max_held];
  unsigned fresh_count = 0;
  {
    graph_guard lk(g.lock);
    for (unsigned i = 0; i < t.size; ++i) {
      if (g.edges.find(edge_key(t.held[i], m)) == g.edges.end()) fresh[fresh_count++] = t.held[i];
    }
  }
  if (fresh_count == 0) return;

  t.busy = true;
  edge_origin origin{};
  origin.thread = posix::thread_self();
  origin.tid = static_cast<pid_t>(posix::kernel_thread_id());
  origin.depth = capture(origin.frames);

  mvector<found_cycle> cycles;
  {
    graph_guard lk(g.lock);
    for (unsigned i = 0; i < fresh_count; ++i) {
      const void* h = fresh[i];
      const edge_key key(h, m);
      if (g.edges.find(key) != g.edges.end()) continue;  // made by another thread meanwhile
      const mvector<const void*> path = find_path(g, m, h);
      if (!path.empty()) {
        found_cycle cycle;
        for (std::size_t j = 0; j + 1 < path.size(); ++j) {
          cycle.push_back(
              found_edge{path[j], path[j + 1], g.edges.at(edge_key(path[j], path[j + 1]))});
        }
        cycle.push_back(found_edge{h, m, origin});
        cycles.push_back(std::move(cycle));
      }
      g.edges.emplace(key, origin);
      const std::size_t before = g.nodes.size();
      g.nodes[h].out.push_back(m);
      g.nodes[m].in.push_back(h);
      node_count.fetch_add(g.nodes.size() - before, std::memory_order_relaxed);
    }
  }
  for (const found_cycle& c : cycles) report(c);
  t.busy = false;
}

// A mutex the thread holds already (a recursive lock) is counted once more.
bool held_again(thread_locks& t, const void* m) noexcept {
  for (unsigned i = t.size; i-- > 0;) {
    if (t.held[i] == m) {
      ++t.count[i];
      return true;
    }
  }
  return false;
}

}  // namespace

void acquire(const void* m) noexcept {
  thread_locks& t = this_thread_locks;
  if (t.busy || held_again(t, m)) return;
  if (t.size > 0 && checking.load(std::memory_order_relaxed)) record_edges(t, m);
  push(t, m);
}

void acquire_without_wait(const void* m) noexcept {
  thread_locks& t = this_thread_locks;
  if (t.busy || held_again(t, m)) return;
  push(t, m);
}

void release(const void* m) noexcept {
  thread_locks& t = this_thread_locks;
  if (t.busy) return;
  for (unsigned i = t.size; i-- > 0;) {
    if (t.held[i] != m) continue;
    if (--t.count[i] == 0) {
      for (unsigned j = i + 1; j < t.size; ++j) {
        t.held[j - 1] = t.held[j];
        t.count[j - 1] = t.count[j];
      }
      --t.size;
    }
    return;
  }
  // Not in the list: one of the holds beyond it, or a mutex this thread
  // did not lock (a misuse the mutex itself reports, if it can).
  if (t.untracked > 0) --t.untracked;
}

void forget(const void* m) noexcept {
  if (node_count.load(std::memory_order_relaxed) == 0) return;
  graph& g = the_graph();
  graph_guard lk(g.lock);
  const auto it = g.nodes.find(m);
  if (it == g.nodes.end()) return;
  for (const void* to : it->second.out) {
    g.edges.erase(edge_key(m, to));
    if (to != m) erase_one(g.nodes[to].in, m);
  }
  for (const void* from : it->second.in) {
    g.edges.erase(edge_key(from, m));
    if (from != m) erase_one(g.nodes[from].out, m);
  }
  g.nodes.erase(it);
  node_count.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace lock_order
}  // namespace detail

bool lock_order_checking(bool on) noexcept {
  return detail::lock_order::checking.exchange(on, std::memory_order_relaxed);
}

lock_order_handler set_lock_order_handler(lock_order_handler handler) noexcept {
  return detail::lock_order::installed_handler.exchange(handler, std::memory_order_acq_rel);
}

}  // namespace nivor
