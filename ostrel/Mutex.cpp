#include "ostrel/Mutex.h"

#include <type_traits>

namespace ostrel {

// Mutex is all inline. Being standard-layout is what puts criticalSection at the Mutex's own
// address, which code holding only a Mutex* relies on when it hands it to the system.
static_assert(std::is_standard_layout_v<Mutex>, "criticalSection must start the Mutex");

} // namespace ostrel
