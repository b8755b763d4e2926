// A process-local lock for the small state that the library frame shares
// between threads: the table of global named objects, the two library mutex
// handles and the trace log decision.
//
// It is made on first use, so it works before the entry point has run and
// on every Windows release, and a thread that waits for it blocks instead of
// spinning. Whoever holds it must not call anything that may take the
// Windows loader lock (loading a library, looking up a module or a function):
// a board library's DllMain may be waiting for it while holding that lock.
#pragma once

namespace qav {

class StateLock {
 public:
  StateLock();
  ~StateLock();
  StateLock(const StateLock &) = delete;
  StateLock &operator=(const StateLock &) = delete;
};

}  // namespace qav
