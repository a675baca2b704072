// Every header of the test support, included together: the build fails if
// two of them define the same name or one misses an include of its own.
#include "support/budget.hpp"
#include "support/clocks.hpp"
#include "support/coord_testing.hpp"
#include "support/event_log.hpp"
#include "support/fault_injection.hpp"
#include "support/lock_probes.hpp"
#include "support/pretend_waiter.hpp"
#include "support/records.hpp"
#include "support/reports.hpp"
#include "support/sync.hpp"
#include "support/thread_kinds.hpp"
