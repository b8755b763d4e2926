/*
 * Works out which 1553 board type each enumerated instance is, from a 16-bit host interface word
 * at the start of the board's single mapped memory region. Read1553DeviceType maps, reads, decodes
 * and unmaps; ReadInstance1553Type wraps it in a short-lived open and close of one instance. The
 * WinRT filter resolves all instances once into a named shared-memory list that later calls and
 * other processes reuse, while the WinDriver filter opens every instance on each call; both keep
 * only instances whose type matches the record. The PCMCIA path opens instances in turn and hands
 * back the chosen one still open.
 */
#include "type1553.h"

#include <cstring>

#include "catalogue.h"
#include "namedobj.h"
#include "resolve.h"
#include "text.h"

namespace qav {

namespace {

constexpr long kLomberth1553 = 256;
constexpr long kDravik1553 = 259;
constexpr long kFarrowen1553 = 264;
constexpr long kNubbick1553K = 276;
constexpr long kSoddart1553 = 283;
constexpr long kThimber1553 = 285;
// Starting value of the word; a region too short to hold it and a word read as this value are
// rejected the same way.
constexpr uint16_t kNoHostInterface = 0xFFFF;

// The WinRT filter's process-local state.
bool typeListAttached = false;
// Mapped once and kept for the process's life; typeListAttached is set only after the block passed
// its checks or was filled here.
DeviceTypeResolutionList *typeListView = nullptr;
// These buffers are shared by every call, so each filter rebuilds one with startWorkingList and
// copies it over the caller's list only at the end.
DeviceInstanceList winrtWorkingList;
// One working list per WinDriver kernel layout.
DeviceInstanceList windriver32WorkingList;
DeviceInstanceList windriver64WorkingList;

uint32_t boundedCount(const DeviceInstanceList &list) {
  // Caps loops at kMaxDeviceInstances, so a count taken from any list, the shared one included,
  // never walks past that many entries.
  return list.count < kMaxDeviceInstances ? list.count : kMaxDeviceInstances;
}

// The working list: the caller's list with no instances.
void startWorkingList(DeviceInstanceList *working, const DeviceInstanceList &list) {
  // The copy keeps the list's other fields, such as bus_type, before count and entries are
  // cleared.
  memcpy(working, &list, sizeof *working);
  working->count = 0;
  memset(working->instances, 0, sizeof working->instances);
}

void keepOrRemove(DeviceInstanceList *working, const DeviceInstance &instance, uint32_t index, long detected,
                  long wanted) {
  if (detected == wanted) {
    writeLogLine("leaving device instance '%ld' on the instance list - detected type '%s' matches desired type '%s'",
                 static_cast<long>(index), getDeviceTypeName(static_cast<int>(detected)),
                 getDeviceTypeName(static_cast<int>(wanted)));
    // Kept entries are appended in source order; the working count cannot exceed the source count
    // the caller looped over.
    working->instances[working->count++] = instance;
  } else {
    writeLogLine("removed device instance '%ld' from the instance list - detected type '%s' doesn't match desired type "
                 "'%s'",
                 static_cast<long>(index), getDeviceTypeName(static_cast<int>(detected)),
                 getDeviceTypeName(static_cast<int>(wanted)));
  }
}

int decodeHostInterface(long bus_type, uint16_t word, const char *device_name, long *device_type, char *err) {
  switch (bus_type) {
    case QAV_BUS_PCMCIA:
      *device_type = (word & 0x000F) != 0 && (word & 0x003E) == 0x000C ? kSoddart1553 : kFarrowen1553;
      return 1;
    case QAV_BUS_PCI: {
      if ((word & 0x000F) == 0) {
        writeLogLine("unable to determine exact board type (could be a Lomberth-1553, Birtwin-1553, or Cuvelo-1553) - "
                     "classifying as Lomberth-1553");
        *device_type = kLomberth1553;
        return 1;
      }
      // k is bits 1 to 5. Example: 0x0003 gives k = 1 and, with bit 15 clear, Dravik; 0x8003 gives
      // Thimber; 0x000B gives k = 5, Nubbick; 0x0007 gives k = 3 and fails.
      const long k = (word >> 1) & 0x1F;
      if (k == 1) {
        *device_type = (word & 0x8000) ? kThimber1553 : kDravik1553;
        return 1;
      }
      if (k == 5) {
        *device_type = kNubbick1553K;
        return 1;
      }
      return setErrorText(err, "unknown Ambrisk-1553 host interface type value '%ld' associated with device '%s'", k,
                          device_name);
    }
    default:
      return setErrorText(err, "unknown bus type '%ld' in Read1553DeviceType()", bus_type);
  }
}

// Opens or creates the shared list and checks it; on success the process is
// attached. A process keeps its view whether it attached or not and checks
// the same block again at its next try.
int attachTypeList(DeviceInstanceList *list, const ProductRecord *record, char *err) {
  bool created = false;
  // With a view already held, created stays false, so the block is only checked below and never
  // refilled.
  if (!typeListView) {
    int preexisted = 0;
    void *block = nullptr;
    HANDLE handle = nullptr;
    char open_err[kErrorTextSize];
    if (!openGlobalNamedObject(kGsoSharedMem, sizeof(DeviceTypeResolutionList), 0, kTypeResolutionListName,
                               &preexisted, &block, &handle, open_err))
      return setErrorText(err, "failed to open the 1553 device type resolution list shared memory block (details: %s)",
                          lastErrorText());
    typeListView = static_cast<DeviceTypeResolutionList *>(block);
    created = !preexisted;
  }
  DeviceTypeResolutionList *shared = typeListView;
  if (created) {
    const DWORD pid = GetCurrentProcessId();
    writeLogLine("the 1553 device type resolution list does not currently exist - creating the list (process id = "
                 "0x%lx)",
                 static_cast<unsigned long>(pid));
    memset(shared, 0, sizeof *shared);
    shared->creator_pid = pid;
    shared->format_version = kTypeResolutionListFormat;
    // The caller's list is copied in and each entry is resolved in place, so the shared entries
    // carry resolved_type and type_resolved.
    memcpy(&shared->instance_list, list, sizeof shared->instance_list);
    const uint32_t count = boundedCount(shared->instance_list);
    for (uint32_t i = 0; i < count; ++i) {
      if (!ReadInstance1553Type(record, &shared->instance_list, i, err)) {
        // The failure text stays in the block so a process attaching later can report it with
        // creator_pid; init_ok becomes 1 only after every entry resolved.
        shared->init_ok = 0;
        formatText(shared->error_text, sizeof shared->error_text, "%s", err);
        return 0;
      }
    }
    shared->init_ok = 1;
    typeListAttached = true;
    return 1;
  }
  writeLogLine("attached to existing 1553 device type resolution list");
  // An attached block must match the format and show a completed fill before this process uses it.
  if (shared->format_version != kTypeResolutionListFormat)
    return setErrorText(err, "a process other than the current process initialized the 1553 device type resolution "
                             "list but the list formats are incompatible");
  if (!shared->init_ok)
    return setErrorText(err,
                        "a process other than the current process attempted to initialize the 1553 device type "
                        "resolution list but failed (other process id = 0x%lx, details = '%.*s')",
                        static_cast<unsigned long>(shared->creator_pid), kTypeResolutionErrorSize - 1,
                        shared->error_text);
  typeListAttached = true;
  return 1;
}

}  // namespace

int Read1553DeviceType(long bus_type, CDriver *device, long *device_type, char *err) {
  writeLogLine("querying device type embedded in board memory for device '%s'", device->device_name);
  DevMem mem;
  memset(&mem, 0, sizeof mem);
  long preexisted = 0;
  if (!device->MapMemory(&mem, &preexisted, err)) return 0;
  // Unmaps with a discarded error text so err keeps the first failure; returns 0 whatever its
  // argument.
  auto failAndUnmap = [&](int) {
    long persists = 0;
    char discarded[kErrorTextSize];
    device->UnmapMemory(&persists, discarded);
    return 0;
  };
  if (mem.num_regions != 1)
    return failAndUnmap(setErrorText(err, "invalid memory region count '%ld' associated with device '%s'",
                                     static_cast<long>(mem.num_regions), device->device_name));
  uint16_t word = kNoHostInterface;
  // A region too short to hold the word has no valid word.
  if (mem.size[0] >= sizeof word) memcpy(&word, field32ToPointer(mem.user_addr[0]), sizeof word);
  if (word == kNoHostInterface)
    return failAndUnmap(
        setErrorText(err, "invalid 1553 host interface value associated with device '%s'", device->device_name));
  if (!decodeHostInterface(bus_type, word, device->device_name, device_type, err)) return failAndUnmap(0);
  writeLogLine("board type resolves to '%s' (host interface = 0x%hx)", getDeviceTypeName(static_cast<int>(*device_type)),
               word);
  long persists = 0;
  // On success the result is the unmap's, so an unmap failure returns 0 even though *device_type
  // is already set.
  return device->UnmapMemory(&persists, err);
}

int ReadInstance1553Type(const ProductRecord *record, DeviceInstanceList *list, unsigned long index, char *err) {
  CDriver *device = nullptr;
  if (!CDriver::OpenDeviceByInstance(list, index, record, &device, err)) return 0;
  DeviceInstance &instance = list->instances[index];
  long type = 0;
  const int read = Read1553DeviceType(static_cast<long>(record->bus_type), device, &type, err);
  if (read) instance.resolved_type = static_cast<uint32_t>(type);
  char close_err[kErrorTextSize];
  const int closed = closeShortLivedDevice(device, close_err);
  // type_resolved follows the read alone; a close error replaces err only when the read succeeded,
  // so a read error is never overwritten.
  instance.type_resolved = read ? 1 : 0;
  if (read && !closed) return setErrorText(err, "%s", close_err);
  return read;
}

int WinRTFilter1553Instances(DeviceInstanceList *list, const ProductRecord *record, char *err) {
  writeLogLine("accessing specific 1553 device type info to resolve overloaded enumeration id");
  // Once attached, later calls skip attachTypeList and read only the mapped view.
  if (!typeListAttached && !attachTypeList(list, record, err)) return 0;
  const DeviceInstanceList &shared = typeListView->instance_list;
  const uint32_t shared_count = boundedCount(shared);
  const uint32_t count = boundedCount(*list);
  startWorkingList(&winrtWorkingList, *list);
  for (uint32_t i = 0; i < count; ++i) {
    const DeviceInstance &instance = list->instances[i];
    const DeviceInstance *entry = nullptr;
    for (uint32_t s = 0; s < shared_count && !entry; ++s) {
      const DeviceInstance &candidate = shared.instances[s];
      if (candidate.bus == instance.bus && candidate.dev == instance.dev && candidate.func == instance.func &&
          strncmp(candidate.name, instance.name, sizeof candidate.name) == 0)
        entry = &candidate;
    }
    // Any instance not found by bus, dev, func and name, or not resolved, fails the whole call;
    // the caller's list is untouched since it is only overwritten at the end.
    if (!entry)
      return setErrorText(err,
                          "failed to locate device '%s' (pci bus = %ld, pci dev = %ld, pci func = %ld) on the device "
                          "type resolution list",
                          instance.name, static_cast<long>(instance.bus), static_cast<long>(instance.dev),
                          static_cast<long>(instance.func));
    if (!entry->type_resolved)
      return setErrorText(err, "unspecified device type associated with device '%s' on the device type resolution list",
                          instance.name);
    keepOrRemove(&winrtWorkingList, instance, i, static_cast<long>(entry->resolved_type),
                 static_cast<long>(record->device_type_id));
  }
  memcpy(list, &winrtWorkingList, sizeof *list);
  return 1;
}

int WinDrvFilter1553Instances(DeviceInstanceList *list, const ProductRecord *record, char *err) {
  writeLogLine("accessing specific 1553 device type info to resolve overloaded enumeration id");
  // Only the exact string windriver_64 picks the 64-bit list; any other driver_type uses the
  // 32-bit one.
  DeviceInstanceList *working =
      strcmp(record->driver_type, "windriver_64") == 0 ? &windriver64WorkingList : &windriver32WorkingList;
  startWorkingList(working, *list);
  const uint32_t count = boundedCount(*list);
  for (uint32_t i = 0; i < count; ++i) {
    // Every instance is opened and read on each call; resolved_type is written into the caller's
    // entries, and a read failure returns with count and order unchanged.
    if (!ReadInstance1553Type(record, list, i, err)) return 0;
    keepOrRemove(working, list->instances[i], i, static_cast<long>(list->instances[i].resolved_type),
                 static_cast<long>(record->device_type_id));
  }
  memcpy(list, working, sizeof *list);
  return 1;
}

int Resolve1553ConflictPCMCIA(DeviceInstanceList *list, long wanted_index, const ProductRecord *record,
                              CDriver **device, char *err) {
  // Only the two types decodeHostInterface can give for QAV_BUS_PCMCIA are accepted.
  if (record->device_type_id != kSoddart1553 && record->device_type_id != kFarrowen1553)
    return setErrorText(err, "invalid device type '%ld' supplied to Resolve1553ConflictPCMCIA()",
                        static_cast<long>(record->device_type_id));
  long matches = 0;
  const uint32_t count = boundedCount(*list);
  for (uint32_t i = 0; i < count; ++i) {
    CDriver *opened = nullptr;
    if (!CDriver::OpenDeviceByInstance(list, i, record, &opened, err)) return 0;
    long type = 0;
    // On a read failure the device is closed and a close error is only logged, so err keeps the
    // read error.
    if (!Read1553DeviceType(static_cast<long>(list->bus_type), opened, &type, err)) {
      char close_err[kErrorTextSize];
      if (!closeShortLivedDevice(opened, close_err))
        writeLogLine("failed to close device '%s' (details: %s)", list->instances[i].name, close_err);
      return 0;
    }
    // wanted_index is 0-based among matching instances. Example: types Farrowen, Soddart, Soddart
    // with Soddart wanted at index 1 return instance 2, left open for the caller; earlier
    // instances are closed.
    if (type == record->device_type_id && ++matches == wanted_index + 1) {
      *device = opened;
      return logAndReturn(1, "successfully opened device driver '%s' (handle = 0x%p)", opened->device_name, opened);
    }
    if (!closeShortLivedDevice(opened, err)) return 0;
  }
  // Reached when fewer than wanted_index + 1 instances match.
  return ReportInstanceNotDetected(static_cast<long>(static_cast<int32_t>(record->device_number)),
                                   static_cast<long>(record->device_type_id), static_cast<unsigned long>(wanted_index),
                                   err);
}

}  // namespace qav
