// Benchmark of the device exports as a board library calls them: through the
// library file, loaded by name, on a simulated machine, each against a
// baseline measured in the same process and run.
//
//   lock cost   LL_GetCapability on an open device with logging off, against
//               a bare acquire and release of a named mutex; once with the
//               device in the first slot of the open-device list and once in
//               the last of its 1024 slots (goal: ratio of medians <= 1.3)
//   wake        the simulated driver's SetEvent to LL_WaitForInterrupt
//               returning, against a bare SetEvent to WaitForMultipleObjects
//               on as many handles (goal <= 1.2)
//   pass-through  LL_ExecuteReadWriteRequest against a direct call of the
//               USB API library on the same handle and request (goal <= 1.1)
//
// Interrupts need a 32-bit Windows, so the program starts itself again under
// Windows XP and prints what that run measured. Run it under a test prefix,
// for example:
//   QAV_WINEPREFIX=$PWD/build/x64/wineprefix tests/wine/run.sh build/x64/bin/device/bench_device.exe
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libraryfile.h"
#include "opentest.h"
#include "onestatusreg.h"
#include "pnpfixture.h"
#include "process.h"
#include "productfixture.h"
#include "simmachine.h"
#include "usbapi.h"
#include "winrt_interrupts.h"

using namespace qavtest;

namespace {

constexpr uint32_t kPhys = 0x0FEB0000;
constexpr char kSerial[] = "BENCH-1";

LibraryFile lib;

int64_t ticks() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

double nsPerTick() {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return 1e9 / static_cast<double>(f.QuadPart);
}

template <typename T>
double median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? static_cast<double>(v[n / 2]) : (static_cast<double>(v[n / 2 - 1]) + static_cast<double>(v[n / 2])) / 2;
}

// Per-call nanoseconds of `library` and `baseline` in interleaved blocks
// (library, baseline, baseline, library); returns the ratio of the medians.
double compareBlocks(const char *what, const char *baseline_name, const std::function<bool()> &library,
                     const std::function<bool()> &baseline, int blocks, int calls, double goal, bool *failed) {
  auto block = [&](const std::function<bool()> &call) {
    const int64_t start = ticks();
    for (int i = 0; i < calls; ++i)
      if (!call()) *failed = true;
    return static_cast<double>(ticks() - start) * nsPerTick() / calls;
  };
  block(library);   // warm-up
  block(baseline);
  std::vector<double> lib_ns, base_ns;
  for (int b = 0; b < blocks; b += 2) {
    lib_ns.push_back(block(library));
    base_ns.push_back(block(baseline));
    base_ns.push_back(block(baseline));
    lib_ns.push_back(block(library));
  }
  const double l = median(lib_ns), base = median(base_ns);
  printf("%s: %d calls a side, median %.0f ns per call; %s %.0f ns; ratio %.2f (goal <= %.1f)\n", what, blocks * calls,
         l, baseline_name, base, l / base, goal);
  return l / base;
}

bool lockCost(DeviceHandle first, DeviceHandle last) {
  HANDLE named = CreateMutexA(nullptr, FALSE, "qav_bench_named_mutex");
  char err[QAV_ERROR_TEXT_SIZE] = "";
  long value = 0;
  bool failed = false;
  auto bare = [&] { return WaitForSingleObject(named, INFINITE) == WAIT_OBJECT_0 && ReleaseMutex(named); };
  compareBlocks("LL_GetCapability, device in the first slot", "bare named mutex acquire and release",
                [&] { return lib.LL_GetCapability(first, QAV_CAP_HW_INTS, &value, err) == 1; }, bare, 40, 2000, 1.3,
                &failed);
  compareBlocks("LL_GetCapability, device in the last of 1024 slots", "bare named mutex acquire and release",
                [&] { return lib.LL_GetCapability(last, QAV_CAP_HW_INTS, &value, err) == 1; }, bare, 40, 2000, 1.3,
                &failed);
  CloseHandle(named);
  if (failed) printf("a call failed: %s\n", err);
  return !failed;
}

// `count` wake-up samples on a thread of their own: the waiter says it is
// about to block, a millisecond later `signal` wakes it and answers the
// ticks of its SetEvent, and a sample is the ticks from there to the wait
// returning. Empty when a wait failed.
std::vector<int64_t> sampleWakes(int count, const std::function<bool()> &wait, const std::function<int64_t()> &signal) {
  std::atomic<int64_t> returned{0};
  std::atomic<int> ready{0};
  std::atomic<bool> failed{false};
  std::vector<int64_t> samples;
  std::thread waiter([&] {
    for (int i = 0; i < count; ++i) {
      ready = 1;
      if (!wait()) {
        failed = true;
        return;
      }
      returned = ticks();
      while (returned != 0) SwitchToThread();
    }
  });
  for (int i = 0; i < count && !failed; ++i) {
    while (ready == 0 && !failed) SwitchToThread();
    ready = 0;
    Sleep(1);
    const int64_t set = signal();
    while (returned == 0 && !failed) SwitchToThread();
    if (failed) break;
    samples.push_back(returned - set);
    returned = 0;
  }
  waiter.join();
  return failed ? std::vector<int64_t>{} : samples;
}

bool wake(int board, DeviceHandle handle) {
  char err[QAV_ERROR_TEXT_SIZE] = "";
  DevMem mem;
  long flag = 0;
  QAV_INT_CONTROL ctl;
  if (!lib.LL_MapMemoryRegions(handle, 1, 0, &mem, &flag, err) ||
      !lib.LL_InitInterruptControlStruct(handle, 1, sizeof ctl, &ctl, err)) {
    printf("set-up failed: %s\n", err);
    return false;
  }
  qavsim::DeviceModel model;
  model.registers.resize(1);
  model.registers[0].physical = kPhys + 0x100;
  qavsim::setDeviceModel(board, model);
  useOneStatusRegister(&ctl, mem, 0x100);
  if (!lib.LL_HookInterrupt(handle, &ctl, &flag, err)) {
    printf("hook failed: %s\n", err);
    return false;
  }
  constexpr int kBlocks = 10;
  constexpr int kPerBlock = 50;
  std::vector<int64_t> library, bare;
  HANDLE bare_events[3] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr),
                           CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  char text[QAV_ERROR_TEXT_SIZE] = "";
  auto fromLibrary = [&] {
    return sampleWakes(
        kPerBlock,
        [&] {
          long aborted = 0;
          unsigned long long regs = 0;
          return lib.LL_WaitForInterrupt(handle, 0x1, &aborted, &regs, 0, text) == 1 && !aborted;
        },
        [&] {
          qavsim::raiseInterrupt(board, kPhys + 0x100, 4, 0x1);
          return qavsim::lastSetEventTicks();
        });
  };
  auto fromBare = [&] {
    return sampleWakes(
        kPerBlock, [&] { return WaitForMultipleObjects(3, bare_events, FALSE, INFINITE) == WAIT_OBJECT_0; },
        [&] {
          const int64_t set = ticks();
          SetEvent(bare_events[0]);
          return set;
        });
  };
  // Blocks in the order library, bare, bare, library, so that neither side
  // always runs first.
  for (int block = 0; block < kBlocks; ++block) {
    const bool library_first = block % 2 == 0;
    const std::vector<int64_t> first = library_first ? fromLibrary() : fromBare();
    const std::vector<int64_t> second = library_first ? fromBare() : fromLibrary();
    if (first.empty() || second.empty()) {
      printf("a wait failed: %s\n", text);
      return false;
    }
    std::vector<int64_t> &first_side = library_first ? library : bare;
    std::vector<int64_t> &second_side = library_first ? bare : library;
    first_side.insert(first_side.end(), first.begin(), first.end());
    second_side.insert(second_side.end(), second.begin(), second.end());
  }
  for (HANDLE e : bare_events) CloseHandle(e);
  long persists = 0;
  lib.LL_UnhookInterrupt(handle, &persists, err);
  lib.LL_UnmapMemoryRegions(handle, &persists, err);
  const double to_us = nsPerTick() / 1000;
  const double l = median(library), base = median(bare);
  printf("LL_WaitForInterrupt wake, %zu samples a side: median %.1f us; bare SetEvent/WaitForMultipleObjects %.1f us; "
         "ratio %.2f (goal <= 1.2)\n",
         library.size(), l * to_us, base * to_us, l / base);
  return true;
}

bool passThrough(DeviceHandle handle) {
  typedef uint32_t(__cdecl * ExecuteFn)(HANDLE, long, void *, long, uint32_t);
  char err[QAV_ERROR_TEXT_SIZE] = "";
  unsigned int api_handle = 0;
#ifdef _WIN64
  HMODULE api = GetModuleHandleA((std::string(qavsim::usbapi::kStem) + "_64.dll").c_str());
#else
  HMODULE api = GetModuleHandleA((std::string(qavsim::usbapi::kStem) + "_32.dll").c_str());
#endif
  const ExecuteFn direct = api ? reinterpret_cast<ExecuteFn>(GetProcAddress(api, "TOLV_USB_Execute_RWR")) : nullptr;
  char data[16] = "benchmark data";
  unsigned char request[64] = {};
  ReadWriteRequest *rwr = reinterpret_cast<ReadWriteRequest *>(request);
  if (!direct || !lib.LL_GetDeviceAttribute(handle, QAV_DAT_DRIVER_HANDLE, &api_handle, 4, err) ||
      !lib.LL_InitReadWriteRequestStruct(handle, 1, 0, 0, sizeof data, data, 1, rwr, err)) {
    printf("set-up failed: %s\n", direct ? err : "the USB API library is not loaded");
    return false;
  }
  // Driver handles travel as 32-bit values, widened with their sign.
  const HANDLE api_device = reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(api_handle)));
  bool failed = false;
  compareBlocks("LL_ExecuteReadWriteRequest", "direct TOLV_USB_Execute_RWR",
                [&] { return lib.LL_ExecuteReadWriteRequest(handle, 1, rwr, 1, err) == 1; },
                [&] { return direct(api_device, 1, rwr, 1, 0) == 0; }, 40, 5000, 1.1, &failed);
  if (failed) printf("a call failed: %s\n", err);
  return !failed;
}

int measure() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (!qavsim::resetMachine() || !qavsim::usbapi::reset()) {
    printf("cannot reach the simulated machine\n");
    return 1;
  }
  qavsim::usbapi::setDevices({kSerial}, 1);
  PnpMachine pnp;
  const std::string path = pnp.add(pciDevice("VEN_1AE5&DEV_0256", 2, 3, 0));
  const int winrt_board =
      qavsim::addBoard(qavsim::winrtPciBoard(7).section(kPhys, 0x1000).interfacePath(path).withoutLegacyName());
  // No logging option: the trace log is off.
  ProductMachine products(View::Native);
  products.hardware("Vantrel-1553-API", "6.40",
                    {board("Board0", "Lomberth-1553", "0"),
                     usbBoard("Board2", "2", kSerial)});
  if (!lib.load() || lib.QAV_DLL_InitLibrary(QAV_LIBRARY_VERSION) != 1) {
    printf("cannot use the library file: %s\n", lib.problem().c_str());
    return 1;
  }
  char err[QAV_ERROR_TEXT_SIZE] = "";
  std::vector<DeviceHandle> opened(1024, nullptr);
  for (DeviceHandle &handle : opened) {
    if (!lib.LL_OpenDeviceByLogicalId(0, &handle, err)) {
      printf("open failed: %s\n", err);
      return 1;
    }
  }
  bool ok = lockCost(opened.front(), opened.back());
  // Back to a short list for the other two.
  for (size_t i = 1; i < opened.size(); ++i) lib.LL_CloseDevice(opened[i], err);
  ok = wake(winrt_board, opened.front()) && ok;
  DeviceHandle usb = nullptr;
  if (lib.LL_OpenDeviceByLogicalId(2, &usb, err)) {
    ok = passThrough(usb) && ok;
    lib.LL_CloseDevice(usb, err);
  } else {
    printf("USB open failed: %s\n", err);
    ok = false;
  }
  lib.LL_CloseDevice(opened.front(), err);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::string(argv[1]) == "measure") return measure();
  const ProcessResult run = runHelper("bench_device.exe", "winxp", "measure", 30 * 60 * 1000);
  fputs(run.output.c_str(), stdout);
  if (!run.started || run.timed_out) printf("the measuring run did not %s\n", run.started ? "end" : "start");
  return run.started && !run.timed_out ? static_cast<int>(run.exit_code) : 1;
}
