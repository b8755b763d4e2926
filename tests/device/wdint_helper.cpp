// A process that hooks the interrupt of the simulated WinDriver card of
// wdcard.h through the exports (32-bit layout, device number 2, two status
// registers at 0x10 and 0x14, one disable register at 0x40), step by step as
// the test says.
//
//   wdint_helper <log file> <event prefix> <steps>
//
// Before each step it waits for "<prefix>_go", after it sets "<prefix>_done";
// every result is a line of the log file. Steps:
//   h  hook                 "hook <rc> <preexisted> <err>"
//   c  hook with status register 1's mask changed   (same line)
//   w  wait on registers 0 and 1 in a thread of its own, which logs
//      "wait <rc> <aborted> <int_regs> <err>" and sets "<prefix>_woke"
//   u  unhook, then let the last wait thread end    "unhook <rc> <persists> <err>"
//   b  the listener's side of the wake benchmark: kBenchSamples waits on
//      register 0 and as many bare waits on the events "<prefix>_bare0..2",
//      alternating in blocks of kBenchBlock;
//      before each it sets `ready` in the mapping "<prefix>_bench", after it
//      stores the performance counter in `returned` and waits for it to be
//      taken (set back to 0)
// Exit code 0, 1 when the card could not be opened or mapped, 2 for bad usage.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qav_install.h"
#include "wdcard.h"

// The mapping the wake benchmark shares with the listener.
struct BenchBlock {
  volatile LONG ready;
  volatile LONG reserved;
  volatile LONGLONG returned;
};
constexpr int kBenchSamples = 300;
constexpr int kBenchBlock = 50;

namespace {

CRITICAL_SECTION logLock;
FILE *logFile = nullptr;
DeviceHandle device = nullptr;
HANDLE woke = nullptr;

void logLine(const char *line) {
  EnterCriticalSection(&logLock);
  fprintf(logFile, "%s\n", line);
  fflush(logFile);
  LeaveCriticalSection(&logLock);
}

bool benchListener(const std::string &prefix) {
  HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, (prefix + "_bench").c_str());
  auto *block = mapping ? static_cast<BenchBlock *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(BenchBlock)))
                        : nullptr;
  HANDLE bare[3];
  for (int i = 0; i < 3; ++i) bare[i] = OpenEventA(SYNCHRONIZE, FALSE, (prefix + "_bare" + std::to_string(i)).c_str());
  if (!block || !bare[0] || !bare[1] || !bare[2]) return false;
  char err[QAV_ERROR_TEXT_SIZE];
  for (int i = 0; i < 2 * kBenchSamples; ++i) {
    InterlockedExchange(&block->ready, 1);
    if ((i / kBenchBlock) % 2 == 0) {
      long aborted = 0;
      unsigned long long regs = 0;
      if (!LL_WaitForInterrupt(device, 1, &aborted, &regs, 0, err) || aborted) return false;
    } else {
      WaitForMultipleObjects(3, bare, FALSE, INFINITE);
    }
    LARGE_INTEGER ticks;
    QueryPerformanceCounter(&ticks);
    block->returned = ticks.QuadPart;
    while (block->returned != 0) SwitchToThread();
  }
  return true;
}

DWORD WINAPI waitThread(void *) {
  char err[QAV_ERROR_TEXT_SIZE] = "";
  long aborted = -1;
  unsigned long long regs = 0;
  const int rc = LL_WaitForInterrupt(device, 3, &aborted, &regs, 0, err);
  char line[1024];
  snprintf(line, sizeof line, "wait %d %ld %llu %s", rc, aborted, regs, rc ? "" : err);
  logLine(line);
  SetEvent(woke);
  return 0;
}


}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  InitializeCriticalSection(&logLock);
  logFile = fopen(argv[1], "w");
  const std::string prefix = argv[2];
  HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, (prefix + "_go").c_str());
  HANDLE done = OpenEventA(EVENT_MODIFY_STATE, FALSE, (prefix + "_done").c_str());
  woke = OpenEventA(EVENT_MODIFY_STATE, FALSE, (prefix + "_woke").c_str());
  if (!logFile || !go || !done || !woke) return 2;

  char err[QAV_ERROR_TEXT_SIZE] = "";
  qav::CDriver *opened = nullptr;
  DevMem mem;
  long preexisted = -1;
  if (!QAV_DLL_InitLibrary("4.10") || !wdcard::open(false, 2, &opened, err) ||
      !LL_MapMemoryRegions(reinterpret_cast<DeviceHandle>(opened), 1, 0, &mem, &preexisted, err)) {
    logLine(err);
    return 1;
  }
  device = reinterpret_cast<DeviceHandle>(opened);

  HANDLE waiter = nullptr;
  char line[1024];
  for (const char *step = argv[3]; *step; ++step) {
    if (WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) return 2;
    switch (*step) {
      case 'h':
      case 'c': {
        QAV_INT_CONTROL ctl = wdcard::control(mem, *step == 'c');
        long hooked_before = -1;
        const int rc = LL_HookInterrupt(device, &ctl, &hooked_before, err);
        snprintf(line, sizeof line, "hook %d %ld %s", rc, hooked_before, rc ? "" : err);
        logLine(line);
        break;
      }
      case 'w':
        if (waiter) {
          WaitForSingleObject(waiter, 60000);
          CloseHandle(waiter);
        }
        waiter = CreateThread(nullptr, 0, waitThread, nullptr, 0, nullptr);
        Sleep(100);   // the wait has begun before the test goes on
        break;
      case 'u': {
        long persists = -1;
        const int rc = LL_UnhookInterrupt(device, &persists, err);
        snprintf(line, sizeof line, "unhook %d %ld %s", rc, persists, rc ? "" : err);
        if (waiter) {
          WaitForSingleObject(waiter, 60000);
          CloseHandle(waiter);
          waiter = nullptr;
        }
        logLine(line);
        break;
      }
      case 'b':
        logLine(benchListener(prefix) ? "bench 1" : "bench 0");
        break;
      default:
        return 2;
    }
    SetEvent(done);
  }
  long persists = 0;
  LL_UnmapMemoryRegions(device, &persists, err);
  LL_CloseDevice(device, err);
  fclose(logFile);
  return 0;
}
