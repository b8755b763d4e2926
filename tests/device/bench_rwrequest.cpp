// Benchmark of LL_ExecuteReadWriteRequest against a direct call of the USB
// API library's TOLV_USB_Execute_RWR on the same device handle and the same
// request, measured in the same run. The difference is what the library adds
// per call: the export's checks, the pending-call count under the interrupt
// lock and the handle check.
//
// Run under a test prefix (the test USB API library lies beside it and is
// found in the program's folder), for example:
//   QAV_WINEPREFIX=$PWD/build/x64/wineprefix tests/wine/run.sh build/x64/bin/device/bench_rwrequest.exe
// It takes interleaved blocks (library, direct, direct, library), at least
// 100,000 calls a side, and prints the ratio of the per-call medians and the
// added nanoseconds per call.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "catalogue.h"
#include "qav_install.h"
#include "usb.h"
#include "usbapi.h"

namespace {

constexpr int kBlocks = 40;          // per side
constexpr int kCallsPerBlock = 5000;  // 200,000 calls a side

struct TestRequest {
  uint32_t direction, request_arg, byte_offset, length;
  uint64_t data_ptr;
};

double nowNs() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) * 1e9 / static_cast<double>(frequency.QuadPart);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
  if (!qavsim::usbapi::reset() || QAV_DLL_InitLibrary("4.10") != 1) {
    printf("cannot set up the test USB API library or the library\n");
    return 1;
  }
  char err[QAV_ERROR_TEXT_SIZE] = "";
  qav::DeviceTypeInfo type;
  qav::getDeviceTypeInfo(296, &type);
  ProductRecord record = {};
  strcpy(record.driver_type, "tolvusb");
  strcpy(record.driver_version, "3.4.5");
  qav::DeviceInstance instance = {};
  strcpy(instance.name, "BENCH0001");
  instance.resolved_type = 1;
  qav::CDriver *device = nullptr;
  if (!qav::ZelkUsbOpenInstance(&type, &record, &instance, qavsim::usbapi::kStem,
                                "{6B29FC40-CA47-1067-B31D-00DD010662DA}", &device, err)) {
    printf("cannot open the device: %s\n", err);
    return 1;
  }
  const DeviceHandle handle = reinterpret_cast<DeviceHandle>(device);
  const qav::TolvUsbExecuteRwrFn direct = static_cast<qav::TolvUsbParams *>(device->params)->api.execute_rwr;
  const HANDLE api_handle = device->driver_handle;

  char data[16] = "benchmark data";
  TestRequest request;
  if (!LL_InitReadWriteRequestStruct(handle, 1, 0, 0, sizeof data, data, 1,
                                     reinterpret_cast<ReadWriteRequest *>(&request), err)) {
    printf("cannot prepare the request: %s\n", err);
    return 1;
  }
  ReadWriteRequest *rwr = reinterpret_cast<ReadWriteRequest *>(&request);

  long failures = 0;
  auto libraryBlock = [&] {
    const double start = nowNs();
    for (int i = 0; i < kCallsPerBlock; ++i) failures += LL_ExecuteReadWriteRequest(handle, 1, rwr, 1, err) != 1;
    return (nowNs() - start) / kCallsPerBlock;
  };
  auto directBlock = [&] {
    const double start = nowNs();
    for (int i = 0; i < kCallsPerBlock; ++i) failures += direct(api_handle, 1, rwr, 1, 0) != 0;
    return (nowNs() - start) / kCallsPerBlock;
  };
  libraryBlock();  // warm-up
  directBlock();
  std::vector<double> library, baseline;
  for (int b = 0; b < kBlocks; b += 2) {
    library.push_back(libraryBlock());
    baseline.push_back(directBlock());
    baseline.push_back(directBlock());
    library.push_back(libraryBlock());
  }
  if (failures) {
    printf("%ld calls failed (last text: %s)\n", failures, err);
    return 1;
  }
  const double lib = median(library), base = median(baseline);
  printf("LL_ExecuteReadWriteRequest: %ld calls a side, median %.0f ns per call, direct TOLV_USB_Execute_RWR %.0f ns; "
         "ratio %.3f (goal <= 1.1), added %.0f ns per call\n",
         static_cast<long>(kBlocks) * kCallsPerBlock, lib, base, lib / base, lib - base);
  LL_CloseDevice(handle, err);
  return lib / base <= 1.1 ? 0 : 2;
}
