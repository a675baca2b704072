#ifndef NIVOR_THREAD_ONCE_HPP
#define NIVOR_THREAD_ONCE_HPP

#include "nivor/thread/pthread/once_atomic.hpp"

#endif  // NIVOR_THREAD_ONCE_HPP
