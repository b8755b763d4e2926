// Benchmark of the interrupt wake-up: the latency from the simulated
// driver's SetEvent (in the deferred section of a raised interrupt) to
// LL_WaitForInterrupt returning on the waiting thread, against a baseline
// measured in the same run and process: a bare SetEvent to a thread blocked
// in WaitForMultipleObjects on the same number of handles (the register's
// event, the abort and the master's removal). Samples alternate in blocks;
// each side's median is printed and the ratio of the medians (goal: at most
// 1.2). Before every sample the waiter has been blocked for a millisecond,
// so neither side finds its event already signalled.
//
// Run under a test prefix, for example:
//   QAV_WINEPREFIX=build/x64/wineprefix tests/wine/run.sh build/x64/bin/device/bench_interrupts.exe
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "qav_install.h"
#include "simmachine.h"
#include "winrt.h"
#include "winrt_interrupts.h"

namespace {

constexpr uint32_t kPhys = 0x0FEB0000;
constexpr int kBlocks = 10;
constexpr int kPerBlock = 50;

int64_t now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

double median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[v.size() / 2]);
}

}  // namespace

int main() {
  char err[QAV_ERROR_TEXT_SIZE] = "";
  qavsim::resetMachine();
  const int board = qavsim::addBoard(qavsim::winrtPciBoard(3).section(kPhys, 0x1000));
  qav::CDriver *device = nullptr;
  DevMem mem;
  long flag = 0;
  if (board < 0 || !QAV_DLL_InitLibrary("4.10") || !qav::OpenWinRTNonWdmDevice(3, &device, err) ||
      !LL_MapMemoryRegions(reinterpret_cast<DeviceHandle>(device), 1, 0, &mem, &flag, err)) {
    printf("set-up failed: %s\n", err);
    return 1;
  }
  const DeviceHandle handle = reinterpret_cast<DeviceHandle>(device);
  qavsim::DeviceModel model;
  model.registers.resize(1);
  model.registers[0].physical = kPhys + 0x100;
  qavsim::setDeviceModel(board, model);
  QAV_INT_CONTROL ctl;
  memset(&ctl, 0, sizeof ctl);
  ctl.struct_ver = 1;
  ctl.num_status_reg = 1;
  ctl.status_reg[0].chk_reg.rgn_usr_addr =
      static_cast<unsigned long long>(static_cast<long long>(static_cast<int>(mem.user_addr[0])));
  ctl.status_reg[0].chk_reg.offset_bytes = 0x100;
  ctl.status_reg[0].chk_reg.len_bytes = 4;
  ctl.status_reg[0].chk_reg_mask = 1;
  ctl.status_reg[0].clr_reg_opt = QAV_CRO_AND | QAV_CRO_USE_CHK_REG;
  ctl.status_reg[0].clr_reg_mask = 1;
  if (!LL_HookInterrupt(handle, &ctl, &flag, err)) {
    printf("hook failed: %s\n", err);
    return 1;
  }

  std::vector<int64_t> library, bare;
  HANDLE bare_events[3] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr),
                           CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  for (int block = 0; block < kBlocks; ++block) {
    // The library: the simulated driver's SetEvent to LL_WaitForInterrupt returning.
    std::atomic<int64_t> returned{0};
    std::thread waiter([&] {
      char text[QAV_ERROR_TEXT_SIZE];
      for (int i = 0; i < kPerBlock; ++i) {
        long aborted = 0;
        unsigned long long regs = 0;
        if (!LL_WaitForInterrupt(handle, 0x1, &aborted, &regs, 0, text) || aborted) return;
        returned = now();
        while (returned != 0) SwitchToThread();
      }
    });
    for (int i = 0; i < kPerBlock; ++i) {
      while (device->GetWaitMask() != 0x1) SwitchToThread();
      Sleep(1);
      qavsim::raiseInterrupt(board, kPhys + 0x100, 4, 0x1);
      while (returned == 0) SwitchToThread();
      library.push_back(returned - qavsim::lastSetEventTicks());
      returned = 0;
    }
    waiter.join();

    // The baseline: SetEvent to WaitForMultipleObjects returning.
    std::atomic<int> ready{0};
    std::thread bare_waiter([&] {
      for (int i = 0; i < kPerBlock; ++i) {
        ready = 1;
        WaitForMultipleObjects(3, bare_events, FALSE, INFINITE);
        returned = now();
        while (returned != 0) SwitchToThread();
      }
    });
    for (int i = 0; i < kPerBlock; ++i) {
      while (ready == 0) SwitchToThread();
      ready = 0;
      Sleep(1);
      const int64_t set = now();
      SetEvent(bare_events[0]);
      while (returned == 0) SwitchToThread();
      bare.push_back(returned - set);
      returned = 0;
    }
    bare_waiter.join();
  }
  long persists = 0;
  LL_UnhookInterrupt(handle, &persists, err);
  LL_UnmapMemoryRegions(handle, &persists, err);
  LL_CloseDevice(handle, err);

  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const double to_us = 1e6 / static_cast<double>(frequency.QuadPart);
  const double lib = median(library), base = median(bare);
  printf("wake latency, %zu samples each: LL_WaitForInterrupt median %.1f us, bare SetEvent/WaitForMultipleObjects "
         "median %.1f us, ratio %.2f (goal <= 1.2)\n",
         library.size(), lib * to_us, base * to_us, lib / base);
  return 0;
}
