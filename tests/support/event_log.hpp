// An ordered log of events, written from any thread.
#ifndef NIVOR_TESTS_SUPPORT_EVENT_LOG_HPP
#define NIVOR_TESTS_SUPPORT_EVENT_LOG_HPP

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nivor_test {

// What the ending threads (their hooks, cleanups and callables) did, in
// order, from any thread.
class event_log {
 public:
  void add(std::string e) {
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    out.swap(events_);
    return out;
  }

 private:
  std::mutex m_;
  std::vector<std::string> events_;
};

}  // namespace nivor_test

#endif  // NIVOR_TESTS_SUPPORT_EVENT_LOG_HPP
