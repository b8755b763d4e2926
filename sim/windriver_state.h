// The simulated WinDriver's part of the shared machine: the name its kernel
// driver answers to, the PCI identity of each card it serves (the card's
// memory and configuration space are the board's), and its counters.
#pragma once

#include <cstdint>

namespace qavsim {

constexpr int kWinDriverNameSize = 64;

struct WinDriverCardState {
  uint32_t ven_id;
  uint32_t dev_id;
  uint32_t bus;
  uint32_t slot;
  uint32_t func;
};

constexpr int kPluginOpens = 64;
constexpr int kPluginDevices = 4;
constexpr int kPluginListeners = 8;
constexpr int kPluginIntControlSize = 9384;
constexpr int kPluginDisableValues = 16;

// A process's registration for a device's interrupts: the handles are that
// process's own values, and the references the plug-in took to their
// objects when the listener was added (handles of `pid` too, see
// holdObject; 0 for none); `serial` tells registrations apart so that other
// processes duplicate each one once.
struct PluginListenerState {
  uint32_t pid;
  uint32_t serial;
  uint64_t master_event;
  uint32_t status_count;
  uint32_t open_handle;   // the plug-in handle the listener was added through
  uint64_t driver_handle; // the driver handle of `pid` the add-listener came through
  uint64_t status_events[32];
  uint64_t master_reference;
  uint64_t status_references[32];
};

// What the plug-in keeps per unique id.
struct PluginDeviceState {
  char unique_id[64];
  uint32_t hooked;
  uint32_t master_pid;
  uint8_t int_control[kPluginIntControlSize];   // the copy taken during the enable
  PluginListenerState listeners[kPluginListeners];
  // The disable registers' values when the disable request arrived.
  uint32_t disable_count;
  // What the enable came through: the master's plug-in handle and driver
  // handle. Closing either lets the handler go.
  uint32_t master_open;
  uint64_t master_handle;
  uint64_t disable_values[kPluginDisableValues];
};

struct PluginOpenState {
  uint32_t pid;
  uint32_t handle;
  char unique_id[64];
  uint64_t driver_handle;   // the driver handle of `pid` the open came through
};

struct WinDriverState {
  char driver_name[kWinDriverNameSize];   // empty: WinDriver is not installed
  uint32_t next_dma_page;                 // physical page numbers handed to DMA buffers
  WinDriverCardState cards[16];           // by board number
  // The kernel plug-in.
  char plugin_name[kWinDriverNameSize];   // empty: no plug-in
  uint32_t plugin_version;
  uint32_t next_plugin_handle;
  uint32_t next_listener_serial;
  uint32_t installed_version;             // non-zero: the structure version the is-hooked answer claims
  char refusal_details[512];              // non-empty: why an add-listener is refused, unterminated when full
  PluginOpenState opens[kPluginOpens];
  PluginDeviceState plugin_devices[kPluginDevices];
};

}  // namespace qavsim
