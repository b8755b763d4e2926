// Interrupts of WinDriver devices, served by the maker's kernel plug-in: its
// open and version agreement, the handler installed by the first process to
// hook a device (its master), the listeners every hooking process adds, and
// the unhook that undoes exactly what this process did.
#include <cstring>

#include "frame.h"
#include "intctl.h"
#include "text.h"
#include "windriver.h"

namespace qav {

namespace {

// Goes through intptr_t, so in a 32-bit process the handle value is sign-extended to fill the
// 64-bit event fields of AddIntListenerData; a handle whose bits are all ones stays all ones.
uint64_t widenHandle(HANDLE handle) { return static_cast<uint64_t>(reinterpret_cast<intptr_t>(handle)); }

// The text the plug-in left in a field of `size` bytes (terminated or not),
// or the stock words when it left none.
void pluginDetails(const char *field, int size, char *out, int out_size) {
  // "%.*s" stops at the first zero byte or after `size` bytes, whichever comes first, so an
  // unterminated field is never read past its end; both callers pass an out buffer one byte longer
  // than the field, so the whole field fits with its terminator.
  formatText(out, out_size, "%.*s", size, field);
  // The output is empty only when the field's first byte is zero.
  if (!out[0]) formatText(out, out_size, "%s", "no additional details are available");
}

}  // namespace

// Returns 0 only when the message address cannot be put in the call record, and then sends
// nothing; a failure in the driver or plug-in still returns 1 and shows only in *status and
// *result, which every caller checks (success is status 0 and result 1).
template <class L>
int CWinDriverT<L>::CallPlugin(uint32_t command, void *data, uint32_t *status, uint32_t *result, char *err) {
  Params *p = wd();
  KernelPluginCall call;
  memset(&call, 0, sizeof call);
  call.handle = p->kp_record.handle;
  call.command = command;
  // The plug-in receives the message only as a 32-bit address, so `data` must lie where toField32
  // accepts it.
  if (!toField32(reinterpret_cast<uintptr_t>(data), "kernel plugin message address", &call.data_address, err))
    return 0;
  *status = WinDrvRequest(code(kWdIoctlKernelPluginCall), p->wd_handle, &call, sizeof call);
  *result = call.result;
  return 1;
}

// The steps run in a fixed order: open the plug-in, agree a version, then ask whether a handler
// for this unique_id already exists. kp_open and kp_versions_valid are cleared first, so a failure
// part-way leaves flags that HookInterrupt rejects.
template <class L>
int CWinDriverT<L>::PrepareInterrupt(uint32_t *max_int_ctl_ver, long *handler_exists, QAV_INT_CONTROL *installed,
                                     char *err) {
  Params *p = wd();
  p->kp_open = 0;
  p->kp_versions_valid = 0;
  memset(&p->kp_open_data, 0, sizeof p->kp_open_data);
  p->kp_open_data.version = 1;
  formatText(p->kp_open_data.unique_id, sizeof p->kp_open_data.unique_id, "%s", unique_id);
  memset(&p->kp_record, 0, sizeof p->kp_record);
  if (!toField32(reinterpret_cast<uintptr_t>(p->kp_name), "kernel plugin name address", &p->kp_record.name_address,
                 err) ||
      !toField32(reinterpret_cast<uintptr_t>(&p->kp_open_data), "kernel plugin open data address",
                 &p->kp_record.open_data_address, err))
    return 0;
  // The open record points at kp_name and kp_open_data, both kept in Params; the driver fills
  // kp_record.handle, which every CallPlugin and the later close reuse.
  uint32_t status = WinDrvRequest(code(kWdIoctlKernelPluginOpen), p->wd_handle, &p->kp_record, sizeof p->kp_record);
  if (status != 0)
    return setErrorText(err, "failed to open kernel plugin '%s' (status: 0x%lx, last error: %lu)", p->kp_name,
                        static_cast<unsigned long>(status), static_cast<unsigned long>(GetLastError()));
  // Set as soon as the open succeeds, so any later failure here still leaves the plug-in open, and
  // UnhookInterrupt will close it.
  p->kp_open = 1;

  KernelPluginVersionData version;
  memset(&version, 0, sizeof version);
  version.version = 1;
  uint32_t result = 0;
  if (!CallPlugin(kWdkpGetVersion, &version, &status, &result, err)) return 0;
  if (status != 0 || result != 1)
    return setErrorText(err, "failed to obtain kernel plugin version (status: 0x%lx, result = 0x%x)",
                        static_cast<unsigned long>(status), result);
  const uint32_t v = version.plugin;
  // Version 1 and anything above 2 get the unsupported message. For example, v = 3 fails here,
  // while v = 0 passes this test and fails at the next one.
  if (v == 1 || v > kWdkpSupportedVersion)
    return setErrorText(err,
                        "detected version %ld of kernel plugin '%s' - this version is not supported by the "
                        "currently-executing version v%s of %s (minimum supported version: 2, maximum supported "
                        "version: %lu)",
                        static_cast<long>(v), p->kp_name, kLibraryVersion, kLibraryFileName,
                        static_cast<unsigned long>(kWdkpSupportedVersion));
  // After the test above, only v == 2 continues.
  if (v != kWdkpSupportedVersion) {
    char details[kErrorTextSize];
    formatText(details, sizeof details, "detected unexpected kernel plugin version %ld", static_cast<long>(v));
    return setErrorText(err, "failed to initialize interface to kernel plugin '%s' (details: %s)", p->kp_name,
                        details);
  }
  // With plug-in version 2, every structure version is 1, so the checks against 1 here and in
  // HookInterrupt and UnhookInterrupt pass with this table.
  p->kp_versions = {v, 1, 1, 1, 1};
  p->kp_versions_valid = 1;
  if (p->kp_versions.is_int_hooked != 1)
    return setErrorText(err, "kernel plugin '%s' requires unexpected QAV_WDKP_CP_IS_INT_HOOKED version %lu",
                        p->kp_name, static_cast<unsigned long>(p->kp_versions.is_int_hooked));

  // On the stack: the driver takes its address in a 32-bit field, and this
  // image's own data lies above 2 GB in a 64-bit process.
  IsIntHookedData query;
  memset(&query, 0, sizeof query);
  query.version = 1;
  formatText(query.unique_id, sizeof query.unique_id, "%s", unique_id);
  // The plug-in reports whether a handler for this unique_id is installed and, if so, copies its
  // control structure in the plug-in's own version.
  if (!CallPlugin(kWdkpIsIntHooked, &query, &status, &result, err)) return 0;
  if (status != 0 || result != 1)
    return setErrorText(err, "failed to query kernel plugin for existence of int handler (status: 0x%lx, result = 0x%x)",
                        static_cast<unsigned long>(status), result);
  *max_int_ctl_ver = p->kp_versions.int_control;
  *handler_exists = query.hooked ? 1 : 0;
  // Only an existing handler's structure is converted; when none is hooked, *installed is left
  // untouched.
  if (query.hooked && !mapIntControlToLatest(query.installed, installed, err))
    return setErrorText(err,
                        "failed to map existing kernel plugin int control structure to the latest version (details: %s)",
                        lastErrorText());
  // HookInterrupt reads this flag to choose between enabling the handler itself and only adding
  // listeners to the handler that is already there.
  p->handler_exists = query.hooked ? 1 : 0;
  return 1;
}

// Needs registered resources, an interrupt item on the card and a plug-in opened by
// PrepareInterrupt. The hook state is reset first, so a failed hook leaves only the flags of the
// steps that succeeded.
template <class L>
int CWinDriverT<L>::HookInterrupt(const QAV_INT_CONTROL *int_ctl, HANDLE master_unhook_event,
                                  const HANDLE status_events[kMaxStatusRegs], char *err) {
  Params *p = wd();
  if (!p->resources_registered) return setErrorText(err, "device resources have not been registered");
  p->int_enabled = 0;
  memset(&p->int_request, 0, sizeof p->int_request);
  p->listeners_added = 0;
  const auto &card = p->card_register.card;
  // A count the driver sets above 20 is clamped to 20, so the scan never reads past `items`; with
  // a count of 25, only the first 20 items are checked.
  const uint32_t items = card.item_count < static_cast<uint32_t>(kWdCardItems) ? card.item_count : kWdCardItems;
  bool found = false;
  for (uint32_t i = 0; i < items && !found; ++i) {
    if (card.items[i].type != kWdItemInterrupt) continue;
    // The first interrupt item is used. In the 64-bit layout the cast keeps the low half of
    // `kernel`, where that layout keeps the handle.
    p->int_request.kernel_int_handle = static_cast<uint32_t>(card.items[i].kernel);
    found = true;
  }
  if (!found) return setErrorText(err, "the device does not support an interrupt");
  if (!p->kp_open || !p->kp_versions_valid) return setErrorText(err, "the device kernel plugin has not been loaded");
  if (p->kp_versions.int_control != 1)
    return setErrorText(err, "kernel plugin '%s' requires unexpected QAV_INT_CONTROL version %lu", p->kp_name,
                        static_cast<unsigned long>(p->kp_versions.int_control));
  // The converted copy goes into Params rather than onto the stack, because the plug-in reads it
  // for as long as its handler is enabled.
  if (!mapIntControlToVersion(int_ctl, p->kp_versions.int_control, p->kp_int_ctl, err))
    return setErrorText(err,
                        "failed to map latest int control structure to kernel plugin int control structure (details: %s)",
                        lastErrorText());
  // Only when no handler exists yet is the interrupt enabled here; otherwise the installed handler
  // is reused and only listeners are added.
  if (!p->handler_exists) {
    p->int_request.plugin_handle = p->kp_record.handle;
    if (!toField32(reinterpret_cast<uintptr_t>(p->kp_int_ctl), "interrupt control structure address",
                   &p->int_request.int_control_address, err))
      return 0;
    const uint32_t status =
        WinDrvRequest(code(kWdIoctlIntEnable), p->wd_handle, &p->int_request, sizeof p->int_request);
    // Enabling counts only when the request succeeds and the driver also sets `enabled`; if a
    // later step fails, the flag stays set, so UnhookInterrupt still disables it.
    p->int_enabled = status == 0 && p->int_request.enabled != 0 ? 1 : 0;
    if (!p->int_enabled) {
      // The plug-in may leave a terminated text at byte 8 of its copy.
      char details[QAV_INT_TEXT_SIZE + 1];
      // The text is read from byte 8 of the plug-in's copy, up to QAV_INT_TEXT_SIZE bytes.
      pluginDetails(reinterpret_cast<const char *>(p->kp_int_ctl) + 8, QAV_INT_TEXT_SIZE, details, sizeof details);
      return setErrorText(err, "failed to enable kernel plugin interrupt handler (details: %s)", details);
    }
  }
  if (p->kp_versions.add_int_listener != 1)
    return setErrorText(err, "kernel plugin '%s' requires unexpected QAV_WDKP_CP_ADD_INT_LISTENER_VER version %lu",
                        p->kp_name, static_cast<unsigned long>(p->kp_versions.add_int_listener));
  AddIntListenerData add;
  memset(&add, 0, sizeof add);
  add.version = 1;
  add.four = 4;
  formatText(add.unique_id, sizeof add.unique_id, "%s", unique_id);
  add.master_unhook_event = widenHandle(master_unhook_event);
  const uint32_t n = static_cast<uint32_t>(int_ctl->num_status_reg);
  add.status_count = n;
  // At most kMaxStatusRegs event handles are copied, whatever count is sent in status_count.
  for (uint32_t i = 0; i < n && i < static_cast<uint32_t>(kMaxStatusRegs); ++i)
    add.status_events[i] = widenHandle(status_events[i]);
  uint32_t status = 0;
  uint32_t result = 0;
  if (!CallPlugin(kWdkpAddIntListener, &add, &status, &result, err)) return 0;
  if (status != 0 || result != 1)
    return setErrorText(err,
                        "failed to execute kernel plugin call to add interrupt listeners (status: 0x%lx, result = 0x%x)",
                        static_cast<unsigned long>(status), result);
  // Anything other than exactly 1 counts as failure; UnhookInterrupt removes listeners only when
  // this flag is set.
  p->listeners_added = add.listeners_added == 1 ? 1 : 0;
  if (!p->listeners_added) {
    char details[sizeof add.details + 1];
    pluginDetails(add.details, sizeof add.details, details, sizeof details);
    return setErrorText(err, "failed to register for interrupt event notifications from the driver (details: %s)",
                        details);
  }
  return 1;
}

// Undoes the work in reverse order: remove listeners, disable the handler this process enabled,
// close the plug-in. Each step clears its flag only on success and any failure returns at once, so
// a repeated call resumes at the step that failed.
template <class L>
int CWinDriverT<L>::UnhookInterrupt(const QAV_INT_CONTROL *int_ctl, char *err) {
  Params *p = wd();
  if (p->listeners_added && p->kp_open && p->kp_versions_valid) {
    if (p->kp_versions.rem_int_listener != 1)
      return setErrorText(err, "kernel plugin '%s' requires unexpected QAV_WDKP_CP_REM_INT_LISTENER version %lu",
                          p->kp_name, static_cast<unsigned long>(p->kp_versions.rem_int_listener));
    RemIntListenerData remove;
    memset(&remove, 0, sizeof remove);
    remove.version = 1;
    formatText(remove.unique_id, sizeof remove.unique_id, "%s", unique_id);
    uint32_t status = 0;
    uint32_t result = 0;
    if (!CallPlugin(kWdkpRemIntListener, &remove, &status, &result, err)) return 0;
    if (status != 0 || result != 1)
      return setErrorText(err,
                          "failed to execute kernel plugin call to remove interrupt listeners (status: 0x%lx, result = "
                          "0x%x)",
                          static_cast<unsigned long>(status), result);
    p->listeners_added = 0;
  }
  if (p->int_enabled) {
    // The device's interrupt is turned off through its own registers before
    // the handler goes away.
    uint64_t cap_value = 0;
    // The capability register is read once; a disable entry whose cap_reg_mask shares no bit with
    // it is skipped.
    if (int_ctl->chk_cap_reg != 0) cap_value = ReadRegister(&int_ctl->cap_reg);
    const uint32_t count = static_cast<uint32_t>(int_ctl->num_disable_reg);
    for (uint32_t i = 0; i < count && i < static_cast<uint32_t>(QAV_INT_MAX_DISABLE_REGS); ++i) {
      const DisableRegEntry &entry = int_ctl->disable_reg[i];
      if (int_ctl->chk_cap_reg != 0 && (cap_value & entry.cap_reg_mask) == 0) continue;
      // With QAV_DRO_AND, the register is read and ANDed with the mask; otherwise the mask itself
      // is written. For example, with the register at 0x0B and a mask of 0x06, AND writes 0x02 and
      // the plain form writes 0x06.
      const uint64_t value =
          (entry.dis_reg_opt & QAV_DRO_AND) ? (ReadRegister(&entry.dis_reg) & entry.dis_reg_mask) : entry.dis_reg_mask;
      WriteRegister(&entry.dis_reg, value);
    }
    // This sends the same request record that enabled the handler, still carrying the kernel
    // interrupt handle.
    const uint32_t status = WinDrvRequest(code(kWdIoctlIntDisable), p->wd_handle, &p->int_request, sizeof p->int_request);
    if (status != 0)
      return setErrorText(err, "failed to disable interrupt (status: 0x%lx)", static_cast<unsigned long>(status));
    p->int_enabled = 0;
  }
  // The close runs even when no hook was made, undoing the open done by PrepareInterrupt.
  if (p->kp_open) {
    const uint32_t status =
        WinDrvRequest(code(kWdIoctlKernelPluginClose), p->wd_handle, &p->kp_record, sizeof p->kp_record);
    if (status != 0)
      return setErrorText(err, "failed to close kernel plugin (status: 0x%lx)", static_cast<unsigned long>(status));
    p->kp_open = 0;
    p->kp_versions_valid = 0;
  }
  return 1;
}

// Explicitly instantiates the four interrupt members for one layout; the header declares both
// classes extern template, so other files link to these instances.
#define QAV_WINDRIVER_INTERRUPT_MEMBERS(L)                                                                     \
  template int CWinDriverT<L>::CallPlugin(uint32_t, void *, uint32_t *, uint32_t *, char *);                 \
  template int CWinDriverT<L>::PrepareInterrupt(uint32_t *, long *, QAV_INT_CONTROL *, char *);              \
  template int CWinDriverT<L>::HookInterrupt(const QAV_INT_CONTROL *, HANDLE, const HANDLE *, char *);       \
  template int CWinDriverT<L>::UnhookInterrupt(const QAV_INT_CONTROL *, char *);

// One instantiation for each layout, matching CWinDriver32 and CWinDriver64.
QAV_WINDRIVER_INTERRUPT_MEMBERS(WinDriverLayout32)
QAV_WINDRIVER_INTERRUPT_MEMBERS(WinDriverLayout64)

#undef QAV_WINDRIVER_INTERRUPT_MEMBERS

}  // namespace qav
