// Starting a thread on a plain function, such as a captureless lambda.
// Thread start routines are stdcall in a 32-bit process, which a lambda
// cannot be; the trampoline here is.
#pragma once

#include <windows.h>

namespace qavtest {

using ThreadBody = DWORD (*)(void *);

namespace detail {
struct ThreadStart {
  ThreadBody body;
  void *arg;
};
inline DWORD WINAPI runThreadStart(void *p) {
  const ThreadStart start = *static_cast<ThreadStart *>(p);
  delete static_cast<ThreadStart *>(p);
  return start.body(start.arg);
}
}  // namespace detail

// CreateThread(nullptr, 0, body, arg, 0, nullptr) for a plain function.
inline HANDLE startThread(ThreadBody body, void *arg) {
  auto *start = new detail::ThreadStart{body, arg};
  HANDLE thread = CreateThread(nullptr, 0, detail::runThreadStart, start, 0, nullptr);
  if (!thread) delete start;
  return thread;
}

}  // namespace qavtest
