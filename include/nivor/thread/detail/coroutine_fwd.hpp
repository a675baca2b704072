// Internal: the coroutine feature test and forward names.
//
// Whether this translation unit can use coroutines (NIVOR_HAS_COROUTINES:
// the language support and the <coroutine> header), and the names that the
// futures' class bodies refer to before nivor/thread/coroutine.hpp defines
// them. Nothing here changes a class's layout: C++17 and C++20 translation
// units share every object.
#ifndef NIVOR_THREAD_DETAIL_COROUTINE_FWD_HPP
#define NIVOR_THREAD_DETAIL_COROUTINE_FWD_HPP

#if defined(__cpp_impl_coroutine) && defined(__has_include)
#if __has_include(<coroutine>)
#define NIVOR_HAS_COROUTINES 1
#endif
#endif

#ifdef NIVOR_HAS_COROUTINES
#include <coroutine>

namespace nivor {
namespace detail {

// What future::via and shared_future::via return: the awaitable that
// resumes the awaiting coroutine on an executor (nivor/thread/coroutine.hpp).
template <class Future, class Executor>
class via_awaitable;

}  // namespace detail
}  // namespace nivor
#endif  // NIVOR_HAS_COROUTINES

#endif  // NIVOR_THREAD_DETAIL_COROUTINE_FWD_HPP
