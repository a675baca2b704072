#ifndef NIVOR_ATOMIC_ATOMIC_HPP
#define NIVOR_ATOMIC_ATOMIC_HPP

#include "nivor/atomic/detail/atomic_template.hpp"

#endif  // NIVOR_ATOMIC_ATOMIC_HPP
