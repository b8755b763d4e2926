// Benchmark of the WinDriver interrupt wake-up in a listener process: the
// latency from the simulated plug-in's SetEvent (on a raise that its handler
// recognised) to LL_WaitForInterrupt returning in another process that only
// listens, against a baseline measured in the same run and the same two
// processes: a bare SetEvent to WaitForMultipleObjects on the same number of
// handles (the register's event, the abort and the master's removal). Each
// side's median is printed and the ratio of the medians (goal: at most 1.2).
// The two sides alternate in blocks of 50 samples; before every sample the
// listener is blocked for a millisecond.
//
// The master and the listener run under 32-bit Windows settings, where
// WinDriver offers interrupts. Run under a test prefix, for example:
//   QAV_WINEPREFIX=build/x64/wineprefix tests/wine/run.sh build/x64/bin/device/bench_windriver_wake.exe
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "simmachine.h"

namespace {

constexpr uint32_t kSection = 0xF0000000;
constexpr int kSamples = 300;   // the listener's kBenchSamples and kBenchBlock
constexpr int kBlock = 50;

struct BenchBlock {
  volatile LONG ready;
  volatile LONG reserved;
  volatile LONGLONG returned;
};

int64_t now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

double median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[v.size() / 2]);
}

// One hooking process of wdint_helper, stepped through its events.
struct Process {
  std::string prefix;
  HANDLE go, done;
  std::unique_ptr<qavtest::RunningHelper> helper;
  Process(const std::string &name, const std::string &steps) : prefix("qav_wdwake_" + name) {
    go = CreateEventA(nullptr, FALSE, FALSE, (prefix + "_go").c_str());
    done = CreateEventA(nullptr, FALSE, FALSE, (prefix + "_done").c_str());
    CreateEventA(nullptr, FALSE, FALSE, (prefix + "_woke").c_str());
    const std::string log = qavtest::programFolder() + "\\wdwake_" + name + ".log";
    helper.reset(new qavtest::RunningHelper("wdint_helper.exe", "winxp", log + " " + prefix + " " + steps));
  }
  bool step(DWORD timeout = 20000) {
    SetEvent(go);
    return WaitForSingleObject(done, timeout) == WAIT_OBJECT_0;
  }
};

}  // namespace

int main() {
  qavsim::resetMachine();
  qavsim::installWinDriver("wdsim");
  qavsim::installKernelPlugin("QAVKP", 2);
  const int card =
      qavsim::addWinDriverCard(qavsim::WinDriverCard(0x1AE5, 0x0006, 4, 2, 1).section(kSection, 0x1000).interrupt(5));
  Process master("master", "hu");
  Process listener("listener", "hbu");
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(BenchBlock),
                                      (listener.prefix + "_bench").c_str());
  auto *block = static_cast<BenchBlock *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(BenchBlock)));
  HANDLE bare[3];
  for (int i = 0; i < 3; ++i)
    bare[i] = CreateEventA(nullptr, i == 0 ? FALSE : TRUE, FALSE, (listener.prefix + "_bare" + std::to_string(i)).c_str());
  if (card < 0 || !block || !master.step() || !listener.step()) {
    printf("set-up failed\n");
    return 1;
  }
  SetEvent(listener.go);   // the benchmark step
  std::vector<int64_t> library, baseline;
  for (int i = 0; i < 2 * kSamples; ++i) {
    while (InterlockedCompareExchange(&block->ready, 0, 1) != 1) SwitchToThread();
    Sleep(1);
    int64_t set = 0;
    const bool through_library = (i / kBlock) % 2 == 0;
    if (through_library) {
      // The master listens too: its event is set but nobody waits on it.
      if (qavsim::raiseWinDriverInterrupt(card, kSection + 0x10, 4, 0x1) != 2) {
        printf("the raise woke no listener\n");
        return 1;
      }
      set = qavsim::lastPluginSetEventTicks();
    } else {
      set = now();
      SetEvent(bare[0]);
    }
    while (block->returned == 0) SwitchToThread();
    (through_library ? library : baseline).push_back(block->returned - set);
    block->returned = 0;
  }
  if (WaitForSingleObject(listener.done, 20000) != WAIT_OBJECT_0 || !listener.step() || !master.step()) {
    printf("clean-up failed\n");
    return 1;
  }
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const double to_us = 1e6 / static_cast<double>(frequency.QuadPart);
  const double lib = median(library), base = median(baseline);
  printf("listener wake latency, %zu samples each: LL_WaitForInterrupt median %.1f us, bare "
         "SetEvent/WaitForMultipleObjects median %.1f us, ratio %.2f (goal <= 1.2)\n",
         library.size(), lib * to_us, base * to_us, lib / base);
  return 0;
}
