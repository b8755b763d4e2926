// The library as a board library sees it: the DLL loaded by its file name
// through the normal search path (the program's own folder first) and every
// export looked up by name. Programs that use this link neither the library's
// code nor its import library, so what they call is the file itself.
#pragma once

#include <windows.h>

#include <string>

#include "qav_install.h"

namespace qavtest {

#ifdef _WIN64
constexpr char kLibraryFileName[] = "qav_install_64.dll";
#else
constexpr char kLibraryFileName[] = "qav_install.dll";
#endif

// The device exports, in ordinal order after the three Windows-handle and
// package-file exports of the QAV_DLL_ family.
#define QAV_DEVICE_EXPORTS(X)              \
  X(QAV_DLL_CloseLogicalDeviceWindows)     \
  X(QAV_DLL_OpenLogicalDeviceWindows)      \
  X(QAV_DLL_ReadDriverPackageDataFile)     \
  X(LL_CloseDevice)                        \
  X(LL_DmaTransferBegin)                   \
  X(LL_DmaTransferEnd)                     \
  X(LL_EnumDeviceInstancesSerial)          \
  X(LL_ExecuteReadWriteRequest)            \
  X(LL_GetCapability)                      \
  X(LL_GetDeviceAttribute)                 \
  X(LL_HookInterrupt)                      \
  X(LL_InitInterruptControlStruct)         \
  X(LL_InitReadWriteRequestStruct)         \
  X(LL_MapContiguousDmaBuffer)             \
  X(LL_MapMemoryRegions)                   \
  X(LL_OpenDeviceByLogicalId)              \
  X(LL_ReadConfigSpace)                    \
  X(LL_UnhookInterrupt)                    \
  X(LL_UnmapContiguousDmaBuffer)           \
  X(LL_UnmapMemoryRegions)                 \
  X(LL_WaitForInterrupt)

// The frame exports a device client also calls.
#define QAV_FRAME_EXPORTS(X)               \
  X(QAV_DLL_InitLibrary)                   \
  X(QAV_DLL_GetLastError)                  \
  X(QAV_DLL_GetVersion)

class LibraryFile {
 public:
  LibraryFile() = default;
  ~LibraryFile() {
    if (module_) FreeLibrary(module_);
  }
  LibraryFile(const LibraryFile &) = delete;
  LibraryFile &operator=(const LibraryFile &) = delete;

  // Loads the file and finds every export; on failure `problem()` says what
  // was missing.
  bool load() {
    module_ = LoadLibraryA(kLibraryFileName);
    if (!module_) {
      problem_ = std::string("cannot load ") + kLibraryFileName + " (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
#define QAV_FIND_EXPORT(name)                                                       \
  name = reinterpret_cast<decltype(name)>(GetProcAddress(module_, #name));          \
  if (!name) {                                                                      \
    problem_ = std::string(kLibraryFileName) + " has no export " #name;              \
    return false;                                                                   \
  }
    QAV_DEVICE_EXPORTS(QAV_FIND_EXPORT)
    QAV_FRAME_EXPORTS(QAV_FIND_EXPORT)
#undef QAV_FIND_EXPORT
    return true;
  }

  const std::string &problem() const { return problem_; }
  HMODULE module() const { return module_; }

  // The library's own last-error text.
  std::string lastError() const {
    char text[QAV_ERROR_TEXT_SIZE] = "";
    QAV_DLL_GetLastError(text, sizeof text);
    return text;
  }

#define QAV_EXPORT_POINTER(name) decltype(&::name) name = nullptr;
  QAV_DEVICE_EXPORTS(QAV_EXPORT_POINTER)
  QAV_FRAME_EXPORTS(QAV_EXPORT_POINTER)
#undef QAV_EXPORT_POINTER

 private:
  HMODULE module_ = nullptr;
  std::string problem_;
};

}  // namespace qavtest
