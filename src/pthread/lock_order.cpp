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
// The graph keeps a rank for every node such that each edge goes from a
// lower rank to a higher one (a topological order). A new edge that agrees
// with the ranks is added at once; one that does not is checked by a search
// confined to the nodes ranked between its two ends, which either finds the
// path that makes the cycle or reorders just those nodes (Pearce and Kelly's
// dynamic topological sort). A node made for a new edge takes a rank below
// or above every other, so that edge agrees. An edge that closes a cycle is
// reported, kept as known (so it is reported once) and left out of the
// order. Each node keeps its edges in hash tables both ways, so forgetting
// it costs its own degree.
//
// The common acquisition does not take the graph lock: a thread keeps a
// small cache of the edges it has seen in the graph, and only an edge it has
// not seen, or one whose ends may have been destroyed since (a table of
// forget counters, by address bucket, tells), is looked up under the lock.
//
// Lock order: the graph lock is a leaf; it is never held across a call that
// leaves this file except malloc and free.
#include "nivor/thread/lock_order.hpp"
#include "pthread/posix_private.hpp"

#include <cxxabi.h>
#include <errno.h>
#include <pthread.h>

#include <algorithm>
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

__thread thread_locks this_thread_locks __attribute__((tls_model("initial-exec")));
unsigned long forgotten_nodes = 0;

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
  // Closes a cycle: known, reported, and left out of the order.
  bool closes_cycle;
};

struct node;
struct node_hash {
  std::size_t operator()(const node* n) const noexcept {
    return static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(n) >> 4);
  }
};
template <class V>
using node_map = std::unordered_map<node*, V, node_hash, std::equal_to<node*>,
                                    malloc_allocator<std::pair<node* const, V>>>;

// Kept in the graph's table of nodes, where it does not move.
struct node {
  const void* address = nullptr;
  long long rank = 0;
  unsigned long long mark = 0;  // the last search that visited it
  node* parent = nullptr;       // in a forward search: the node it was reached from
  node_map<edge_origin> out;    // mutexes taken while this one was held
  node_map<bool> in;            // mutexes held while this one was taken (true: closes a cycle)
};

struct graph {
  graph_lock lock;
  mmap<const void*, node> nodes;
  long long lowest = 0;   // the lowest rank given so far
  long long highest = 0;  // the highest
  unsigned long long searches = 0;
  // Scratch of the reordering search, kept to spare the allocations.
  mvector<node*> forward, backward, stack;
  mvector<long long> ranks;
};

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

// Forget counters by address bucket: a mutex's node forgotten (its address
// may now be a new mutex) moves its bucket's counter, which makes every
// cached edge with an end in that bucket stale. Changed under the graph
// lock; read without it.
constexpr unsigned forget_bucket_bits = 12;
std::atomic<std::uint32_t> forget_counts[1u << forget_bucket_bits];

std::size_t bucket_of(const void* m) noexcept {
  const std::uint64_t a = reinterpret_cast<std::uintptr_t>(m);
  return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) >> (64 - forget_bucket_bits));
}
std::uint32_t forget_count(const void* m) noexcept {
  return forget_counts[bucket_of(m)].load(std::memory_order_acquire);
}

node* find_node(graph& g, const void* m) {
  const auto it = g.nodes.find(m);
  return it == g.nodes.end() ? nullptr : &it->second;
}

// The edge h -> m if the graph has it (in the order or not).
edge_origin* find_edge(graph& g, const void* h, const void* m) {
  node* x = find_node(g, h);
  node* y = x ? find_node(g, m) : nullptr;
  if (!y) return nullptr;
  const auto it = x->out.find(y);
  return it == x->out.end() ? nullptr : &it->second;
}

// Forward from y along the ordered edges, through nodes ranked no higher
// than x: true, with each visited node's parent set, when x is reached.
bool search_forward(graph& g, node* y, node* x) {
  g.stack.clear();
  g.forward.clear();
  y->mark = g.searches;
  y->parent = nullptr;
  g.stack.push_back(y);
  while (!g.stack.empty()) {
    node* n = g.stack.back();
    g.stack.pop_back();
    g.forward.push_back(n);
    for (const auto& e : n->out) {
      node* w = e.first;
      if (e.second.closes_cycle || w->mark == g.searches || w->rank > x->rank) continue;
      w->mark = g.searches;
      w->parent = n;
      if (w == x) return true;
      g.stack.push_back(w);
    }
  }
  return false;
}

// Backward from x along the ordered edges, through nodes ranked no lower
// than y. Disjoint from the forward search's nodes when there is no cycle.
void search_backward(graph& g, node* x, node* y) {
  g.stack.clear();
  g.backward.clear();
  x->mark = g.searches;
  g.stack.push_back(x);
  while (!g.stack.empty()) {
    node* n = g.stack.back();
    g.stack.pop_back();
    g.backward.push_back(n);
    for (const auto& e : n->in) {
      node* w = e.first;
      if (e.second || w->mark == g.searches || w->rank < y->rank) continue;
      w->mark = g.searches;
      g.stack.push_back(w);
    }
  }
}

// Gives the nodes found by both searches the ranks they held between
// them: first what leads to x, then what y leads to, each in its old order.
void reorder(graph& g) {
  const auto by_rank = [](const node* a, const node* b) { return a->rank < b->rank; };
  std::sort(g.backward.begin(), g.backward.end(), by_rank);
  std::sort(g.forward.begin(), g.forward.end(), by_rank);
  g.ranks.clear();
  for (const node* n : g.backward) g.ranks.push_back(n->rank);
  for (const node* n : g.forward) g.ranks.push_back(n->rank);
  std::sort(g.ranks.begin(), g.ranks.end());
  std::size_t i = 0;
  for (node* n : g.backward) n->rank = g.ranks[i++];
  for (node* n : g.forward) n->rank = g.ranks[i++];
}

// ------------------------------------------------------- per-thread state

// One edge the thread has seen in the graph, with its ends' forget counts
// at that time.
struct cached_edge {
  const void* held;
  const void* acquired;
  std::uint32_t held_forgets;
  std::uint32_t acquired_forgets;
};
constexpr std::size_t cache_size = 256;  // direct-mapped

struct thread_extra : thread_extra_head {
  cached_edge cache[cache_size];
};

// Frees the thread's extra as its thread_local objects are destroyed; the
// thread's later locks (other destructors, thread-specific data) go
// through the graph lock, uncached. A C++ thread_local rather than a
// thread-specific key, so the checker adds no key to the process's.
struct extra_owner {
  extra_owner() = default;
  extra_owner(const extra_owner&) = delete;
  extra_owner& operator=(const extra_owner&) = delete;
  ~extra_owner() {
    thread_locks& t = this_thread_locks;
    std::free(t.extra);
    t.extra = nullptr;
    t.ended = true;
  }
};

thread_extra* extra_of(thread_locks& t) noexcept {
  if (t.extra || t.ended) return static_cast<thread_extra*>(t.extra);
  void* p = std::calloc(1, sizeof(thread_extra));
  if (!p) return nullptr;  // no cache: every edge is looked up under the lock
  static thread_local extra_owner owner;
  (void)owner;
  thread_extra* const made = new (p) thread_extra;
  t.extra = made;
  return made;
}

cached_edge& cache_slot(thread_extra& x, const void* h, const void* m) noexcept {
  const std::uint64_t a = reinterpret_cast<std::uintptr_t>(h);
  const std::uint64_t b = reinterpret_cast<std::uintptr_t>(m);
  const std::uint64_t k = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full);
  return x.cache[(k >> 32) % cache_size];
}
bool cached(thread_extra& x, const void* h, const void* m) noexcept {
  const cached_edge& e = cache_slot(x, h, m);
  return e.held == h && e.acquired == m && e.held_forgets == forget_count(h) &&
         e.acquired_forgets == forget_count(m);
}
// Called with the graph lock held, so no forget runs meanwhile.
void cache(thread_extra* x, const void* h, const void* m) noexcept {
  if (x) cache_slot(*x, h, m) = cached_edge{h, m, forget_count(h), forget_count(m)};
}

void push(thread_locks& t, const void* m, void* where) noexcept {
  if (t.size < max_held) {
    (void)extra_of(t);  // made here, so that the inline paths have it
    append(t, m, where);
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

std::string frames_text(const std::vector<std::string>& frames) {
  std::string s;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    s += "    #" + std::to_string(f) + " " + frames[f] + "\n";
  }
  return s;
}

// A cycle of two edges from a mutex to itself is a self-deadlock: the
// first acquisition, then the second.
bool is_relock(const found_cycle& cycle) noexcept {
  return cycle.size() == 2 && cycle[0].held == cycle[0].acquired &&
         cycle[1].held == cycle[0].held && cycle[1].acquired == cycle[0].held;
}

lock_order_report make_report(const found_cycle& cycle) {
  lock_order_report r;
  const bool relock = is_relock(cycle);
  if (relock) {
    r.text = "nivor: mutex " + address_text(cycle[0].held) +
             " locked again by the thread that holds it (it is not recursive: the thread would"
             " wait for itself for ever):\n";
  } else {
    r.text = "nivor: lock-order cycle between " + std::to_string(cycle.size()) +
             " mutexes (threads taking them in these orders can deadlock):\n";
  }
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
    if (relock) {
      r.text += i == 0 ? "  first taken by thread " + std::to_string(e.origin.tid) + " at:\n"
                       : "  taken again at:\n";
    } else {
      r.text +=
          "  mutex " + address_text(e.held) + " held while mutex " + address_text(e.acquired) +
          " was taken, first by thread " + std::to_string(e.origin.tid) +
          (i + 1 == cycle.size() ? " (the acquisition that closes the cycle)" : "") + ", at:\n";
    }
    r.text += frames_text(edge.frames);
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
// function, its caller in this file, and the entry point).
__attribute__((noinline)) int capture(void** frames) noexcept {
  constexpr int skip = 3;
  void* all[max_frames + skip];
  const int n = posix::stack_capture(all, max_frames + skip);
  const int kept = n > skip ? n - skip : 0;
  for (int i = 0; i < kept; ++i) frames[i] = all[i + skip];
  return kept;
}

// Adds h -> m with `origin`; returns the cycle it closes, if any. Called
// with the graph lock held.
found_cycle add_edge(graph& g, const void* h, const void* m, const edge_origin& origin) {
  found_cycle cycle;
  const std::size_t before = g.nodes.size();
  // A new node takes a rank that the edge agrees with.
  const auto xs = g.nodes.try_emplace(h);
  node* const x = &xs.first->second;
  if (xs.second) {
    x->address = h;
    x->rank = --g.lowest;
  }
  const auto ys = g.nodes.try_emplace(m);
  node* const y = &ys.first->second;
  if (ys.second) {
    y->address = m;
    y->rank = ++g.highest;
  }
  node_count.fetch_add(g.nodes.size() - before, std::memory_order_relaxed);

  bool closes_cycle = false;
  if (x->rank > y->rank) {
    ++g.searches;
    if (search_forward(g, y, x)) {
      // y -> ... -> x, then the new edge back to y.
      mvector<node*> path;
      for (node* n = x; n != nullptr; n = n->parent) path.push_back(n);
      std::reverse(path.begin(), path.end());
      for (std::size_t j = 0; j + 1 < path.size(); ++j) {
        cycle.push_back(
            found_edge{path[j]->address, path[j + 1]->address, path[j]->out.at(path[j + 1])});
      }
      cycle.push_back(found_edge{h, m, origin});
      closes_cycle = true;
    } else {
      search_backward(g, x, y);
      reorder(g);
    }
  }
  const auto made = x->out.emplace(y, origin);
  made.first->second.closes_cycle = closes_cycle;
  y->in.emplace(x, closes_cycle);
  return cycle;
}

// With one mutex held, the edge from it to `m` is known while no more
// than `forgets` mutexes have been forgotten: the inline lock's memo.
void remember_last(thread_locks& t, const void* m, unsigned long forgets) noexcept {
  if (t.size != 1) return;
  t.last_held = t.held[0];
  t.last_acquired = m;
  t.last_forgets = forgets;
}

// Adds held -> m for every mutex `t` holds, reporting each new edge that
// closes a cycle.
__attribute__((noinline)) void record_edges(thread_locks& t, const void* m) noexcept {
  thread_extra* const x = extra_of(t);
  // Read before the cache: a mutex forgotten after this makes the memo
  // stale; one forgotten before has made the cache stale already.
  unsigned long forgets = __atomic_load_n(&forgotten_nodes, __ATOMIC_ACQUIRE);
  const void* fresh[max_held];
  unsigned fresh_count = 0;
  for (unsigned i = 0; i < t.size; ++i) {
    if (!x || !cached(*x, t.held[i], m)) fresh[fresh_count++] = t.held[i];
  }
  if (fresh_count == 0) {
    remember_last(t, m, forgets);
    return;
  }

  graph& g = the_graph();
  {
    graph_guard lk(g.lock);
    forgets = __atomic_load_n(&forgotten_nodes, __ATOMIC_RELAXED);
    unsigned kept = 0;
    for (unsigned i = 0; i < fresh_count; ++i) {
      if (find_edge(g, fresh[i], m)) {
        cache(x, fresh[i], m);
      } else {
        fresh[kept++] = fresh[i];
      }
    }
    fresh_count = kept;
  }
  if (fresh_count == 0) {
    remember_last(t, m, forgets);
    return;
  }

  t.busy = true;
  edge_origin origin{};
  origin.thread = posix::thread_self();
  origin.tid = static_cast<pid_t>(posix::kernel_thread_id());
  origin.depth = capture(origin.frames);

  mvector<found_cycle> cycles;
  {
    graph_guard lk(g.lock);
    forgets = __atomic_load_n(&forgotten_nodes, __ATOMIC_RELAXED);
    for (unsigned i = 0; i < fresh_count; ++i) {
      const void* h = fresh[i];
      if (!find_edge(g, h, m)) {  // or made by another thread meanwhile
        found_cycle cycle = add_edge(g, h, m, origin);
        if (!cycle.empty()) cycles.push_back(std::move(cycle));
      }
      cache(x, h, m);
    }
  }
  remember_last(t, m, forgets);
  for (const found_cycle& c : cycles) report(c);
  t.busy = false;
}

// The held entry of `m`, or max_held.
unsigned held_index(const thread_locks& t, const void* m) noexcept {
  for (unsigned i = t.size; i-- > 0;) {
    if (t.held[i] == m) return i;
  }
  return max_held;
}

// Reports `m`, held at `index`, as locked again; the lock is not made.
__attribute__((noinline)) void report_relock(thread_locks& t, unsigned index,
                                             const void* m) noexcept {
  t.busy = true;
  found_cycle cycle;
  edge_origin first{};
  first.thread = posix::thread_self();
  first.tid = static_cast<pid_t>(posix::kernel_thread_id());
  edge_origin again = first;
  again.depth = capture(again.frames);
  if (t.extra && t.extra->taken_at[index]) {
    first.frames[0] = t.extra->taken_at[index];
    first.depth = 1;
  }
  cycle.push_back(found_edge{m, m, first});
  cycle.push_back(found_edge{m, m, again});
  report(cycle);
  t.busy = false;
}

// A blocking or timed lock of a POSIX mutex the thread may hold already:
// 0 when it may go on (not held, or recursive), EDEADLK when it would wait
// for itself, after the report.
// (Inlined, as acquire_at, so that the stacks captured below it start at
// the entry point.)
__attribute__((always_inline)) inline int check_relock(thread_locks& t,
                                                       pthread_mutex_t* m) noexcept {
  if (t.busy) return 0;
  const unsigned i = held_index(t, m);
  // Held more than once already: recursive.
  if (i == max_held || t.count[i] > 1 || posix::mutex_is_recursive(m)) return 0;
  report_relock(t, i, m);
  return EDEADLK;
}

__attribute__((always_inline)) inline void acquire_at(const void* m, void* where) noexcept {
  thread_locks& t = this_thread_locks;
  if (t.busy) return;
  const unsigned i = held_index(t, m);
  if (i != max_held) {
    ++t.count[i];  // a recursive lock
    return;
  }
  if (t.size > 0 && checking.load(std::memory_order_relaxed)) record_edges(t, m);
  push(t, m, where);
}

}  // namespace

void acquire(const void* m) noexcept {
  acquire_at(m, __builtin_return_address(0));
}

int acquire(pthread_mutex_t* m) noexcept {
  thread_locks& t = this_thread_locks;
  if (t.size > 0) {
    const int res = check_relock(t, m);
    if (res != 0) return res;
  }
  acquire_at(m, __builtin_return_address(0));
  return 0;
}

int before_timed_lock(pthread_mutex_t* m) noexcept {
  const thread_locks& t = this_thread_locks;
  if (t.busy || t.size == 0) return 0;
  const unsigned i = held_index(t, m);
  // A timed relock would wait for nothing until its deadline: it fails at
  // once, as a shared mutex's timed relock does.
  if (i == max_held || t.count[i] > 1 || posix::mutex_is_recursive(m)) return 0;
  return ETIMEDOUT;
}

void acquire_without_wait(const void* m) noexcept {
  thread_locks& t = this_thread_locks;
  if (t.busy) return;
  const unsigned i = held_index(t, m);
  if (i != max_held) {
    ++t.count[i];
    return;
  }
  push(t, m, __builtin_return_address(0));
}

void release(const void* m) noexcept {
  thread_locks& t = this_thread_locks;
  if (t.busy) return;
  for (unsigned i = t.size; i-- > 0;) {
    if (t.held[i] != m) continue;
    if (--t.count[i] == 0) remove_at(t, i);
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
  node* const n = &it->second;
  for (const auto& e : n->out) {
    if (e.first != n) e.first->in.erase(n);
  }
  for (const auto& e : n->in) {
    if (e.first != n) e.first->out.erase(n);
  }
  g.nodes.erase(it);
  node_count.fetch_sub(1, std::memory_order_relaxed);
  // Cached edges naming this address are stale from now on, and every
  // thread's memo (the bucket first: see record_edges).
  forget_counts[bucket_of(m)].fetch_add(1, std::memory_order_release);
  __atomic_fetch_add(&forgotten_nodes, 1ul, __ATOMIC_RELEASE);
}

}  // namespace lock_order
}  // namespace detail

bool set_lock_order_checking(bool on) noexcept {
  return detail::lock_order::checking.exchange(on, std::memory_order_relaxed);
}

bool lock_order_checking() noexcept {
  return detail::lock_order::checking.load(std::memory_order_relaxed);
}

lock_order_handler set_lock_order_handler(lock_order_handler handler) noexcept {
  return detail::lock_order::installed_handler.exchange(handler, std::memory_order_acq_rel);
}

}  // namespace nivor
