// The simulated machine that device tests run on: WinRT boards with their
// memory sections, interrupt numbers and configuration spaces, the journal of
// everything the library sent to a driver, and the fault table that makes a
// driver fail or answer chosen values.
//
// The machine lives in named shared memory, so every process of a test (the
// test program, the helper programs it starts and any copy of the library
// they load) sees one machine. The process that adds a board keeps that
// board's device memory alive until the next resetMachine.
//
// A test builds a machine like this:
//
//   qavsim::resetMachine();
//   int board = qavsim::addBoard(qavsim::winrtPciBoard(3).section(0x0FEB0010, 0x10000).interrupt(11));
//
// and afterwards reads qavsim::journal() to see every open, request and close
// in the order the drivers received them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qavsim {

// Every malformed request fails with this Windows error (never with
// ERROR_INVALID_PARAMETER, which the library itself reports for bad
// arguments): a size the code does not take, an unknown code or command, an
// OVERLAPPED sent to a driver that takes none, no byte count for a
// synchronous request, input and output of a processing item of different
// sizes, a configuration-space read outside the 256 bytes. The request is
// journaled with `malformed` set.
constexpr DWORD kMalformedRequestError = ERROR_INVALID_FUNCTION;

// Other errors the simulated drivers give.
constexpr DWORD kNoSuchDeviceError = ERROR_FILE_NOT_FOUND;     // open of a path no board answers
// A request on a handle never opened, already closed, or opened before the
// machine was reset; on a value whose driver handle was closed past the port
// (CloseHandle elsewhere in the process), whatever object has the value now,
// as Windows answers a request on an object that is no device; and a close
// that a close fault meets (see kDriverClose). The drivers know a driver
// handle by its object, not by its value.
constexpr DWORD kUnknownHandleError = ERROR_INVALID_HANDLE;
constexpr DWORD kBadAddressError = ERROR_INVALID_ADDRESS;     // map outside every section, unmap of an address never mapped

// The WinRT driver's control codes and processing commands.
constexpr DWORD kWinRTProcessBuffer = 0x80002000;
constexpr DWORD kWinRTGetConfiguration = 0x80002010;
constexpr DWORD kWinRTMapMemory = 0x80002018;
constexpr DWORD kWinRTUnmapMemory = 0x8000201C;
constexpr DWORD kWinRTSetInterruptBuffer = 0x80002029;
constexpr uint32_t kWinRTReadPciConfigB = 0x1001B;
constexpr uint32_t kWinRTReadPciConfigW = 0x1001C;
constexpr uint32_t kWinRTReadPciConfigL = 0x1001D;

// Bus types as the configuration block gives them.
constexpr uint32_t kBusIsa = 1;
constexpr uint32_t kBusPci = 5;
constexpr uint32_t kBusPcmcia = 8;

constexpr int kMaxBoards = 16;
constexpr int kMaxSections = 6;       // the configuration block's six addresses and lengths
constexpr int kConfigSpaceSize = 256;

// A WinRT board as the machine has it. By default it answers both its legacy
// name "\\.\WRTdev<n>" and its named WDM name "\\.\ArvendaleDev<n>"; with an
// interface path it is also opened by that path.
class WinRTBoard {
 public:
  WinRTBoard(uint32_t bus_type, long winrt_dev_id) : bus_type_(bus_type), winrt_dev_id_(winrt_dev_id) {}
  // A memory section: physical address and length in bytes (at most six).
  WinRTBoard &section(uint32_t physical, uint32_t length);
  WinRTBoard &interrupt(uint32_t number);
  // The device interface path Plug and Play would report for the board.
  WinRTBoard &interfacePath(const std::string &path);
  // The board is reached through one driver only.
  WinRTBoard &withoutLegacyName();
  WinRTBoard &withoutNamedWdmName();

  uint32_t bus_type_;
  long winrt_dev_id_;
  uint32_t interrupt_ = 0;
  std::vector<uint32_t> physical_;
  std::vector<uint32_t> length_;
  std::string interface_path_;
  bool legacy_name_ = true;
  bool wdm_name_ = true;
};

inline WinRTBoard winrtPciBoard(long winrt_dev_id) { return WinRTBoard(kBusPci, winrt_dev_id); }
inline WinRTBoard winrtIsaBoard(long winrt_dev_id) { return WinRTBoard(kBusIsa, winrt_dev_id); }
inline WinRTBoard winrtPcmciaBoard(long winrt_dev_id) { return WinRTBoard(kBusPcmcia, winrt_dev_id); }

// A PCI card served by the simulated WinDriver kernel driver: its vendor and
// device id, its PCI location, memory sections (reported as memory items in
// order) and, with an interrupt, an interrupt item after them. Its memory and
// configuration space are reached like a WinRT board's, by device number.
class WinDriverCard {
 public:
  WinDriverCard(uint32_t ven_id, uint32_t dev_id, uint32_t bus, uint32_t slot, uint32_t func)
      : ven_id_(ven_id), dev_id_(dev_id), bus_(bus), slot_(slot), func_(func) {}
  WinDriverCard &section(uint32_t physical, uint32_t length);
  WinDriverCard &interrupt(uint32_t number);

  uint32_t ven_id_, dev_id_, bus_, slot_, func_;
  uint32_t interrupt_ = 0;
  std::vector<uint32_t> physical_;
  std::vector<uint32_t> length_;
};

// The journal's device number of requests to the WinDriver kernel driver
// (one device serves every card).
constexpr int kWinDriverDevice = 100;

// An empty machine: no boards, an empty journal, no faults. Handles opened
// before are unknown to it; this process's device memory views are unmapped
// and the drivers' holds on its objects let go.
bool resetMachine();

// Adds a board; returns its device number (the `device` of its journal
// records), or -1 when the table is full or the board is not valid.
int addBoard(const WinRTBoard &board);

// Installs the WinDriver kernel driver under `name` ("\\.\<name>" opens
// it, in any letter case); an empty name removes it.
bool installWinDriver(const std::string &name);
// Adds a WinDriver card; returns its device number, or -1.
int addWinDriverCard(const WinDriverCard &card);

// Installs the kernel plug-in that the WinDriver kernel driver opens by
// `name` (compared exactly: the library sends it upper-cased), answering
// `version` to the version message.
bool installKernelPlugin(const std::string &name, uint32_t version);

// Odd answers of the plug-in: the is-hooked answer claims structure version
// `installed_version` (0: the stored one), and every add-listener is refused
// with `refusal_details` in its details field (empty: none; 512 characters:
// no terminator).
bool setPluginAnswers(uint32_t installed_version, const std::string &refusal_details);

// What the plug-in holds for a device's unique id.
struct PluginDevice {
  bool hooked = false;
  DWORD master_pid = 0;                    // the process whose enable installed the handler
  std::vector<DWORD> listener_pids;        // registered listeners, in slot order
  std::vector<uint64_t> disable_values;    // the disable registers when the disable arrived
  std::vector<uint8_t> int_control;        // the structure copied during the enable
};
PluginDevice pluginDevice(const std::string &unique_id);
// Sets `bits` in the WinDriver card's register at `physical` (of `width`
// bytes) and lets every installed handler recognise and clear it by its
// structure's rules, reading and writing through the kernel addresses.
// Returns the number of listener events signalled, or -1 when no handler
// claimed the interrupt.
int raiseWinDriverInterrupt(int device, uint32_t physical, uint32_t width, uint32_t bits);
// The data record of the plug-in message `command` (0 version, 2 add
// listener, 3 remove listener, 4 is-hooked) that this process last sent, as
// the plug-in received it; empty when none was sent.
std::vector<uint8_t> pluginMessage(uint32_t command);
// The performance counter just before the plug-in's last SetEvent in this
// process.
int64_t lastPluginSetEventTicks();

// What processes still hold on the machine, one readable line per thing
// (empty: nothing is left): driver handles, memory views (WinRT maps and
// WinDriver registrations), contiguous DMA buffers, installed WinRT interrupt
// processing lists, hooked kernel plug-in handlers, plug-in listeners and
// plug-in opens, and device handles of the test USB API library. A client
// that ended cleanly leaves nothing; a reset machine holds nothing.
//
// Everything but the driver handles and the USB API handles was taken through
// a driver handle, and goes when that handle closes (by the port, a close
// fault, or past the port: then once the machine meets the value again, at
// an open, request, overlapped result or close), as a driver's
// clean-up lets it go: a process that closed all its driver handles holds
// nothing in the drivers, whatever it did not undo by request. A plug-in
// handler or listener goes with the driver handle its request came through
// and with the plug-in open it named; a handler let go so is disabled as by
// the disable request, waking other processes' listeners. Requests still
// pending on the handle complete with ERROR_OPERATION_ABORTED. None of this is
// journaled: the journal keeps the one close.
std::vector<std::string> leftovers();

// Device memory and configuration space, as the board holds them. Memory is
// addressed by physical address and must lie within one section.
bool writeDeviceMemory(int device, uint32_t physical, const void *data, size_t size);
bool readDeviceMemory(int device, uint32_t physical, void *data, size_t size);
bool writeConfigSpace(int device, uint32_t offset, const void *data, size_t size);
bool readConfigSpace(int device, uint32_t offset, void *data, size_t size);

// One thing a driver received.
struct JournalRecord {
  enum Kind { kOpen, kRequest, kOverlappedResult, kClose };
  Kind kind = kRequest;
  DWORD pid = 0;
  int device = -1;            // the board's device number, -1 when no board took it
  uint64_t handle = 0;        // the handle opened, or the one the call named
  // kOpen: the path and the CreateFile arguments.
  std::string path;
  DWORD access = 0, share = 0, creation = 0, flags = 0;
  // kRequest: the control code, buffer sizes, whether an OVERLAPPED came,
  // and the record sent (the input buffer; the output buffer for codes whose
  // record travels there).
  DWORD code = 0;
  DWORD in_size = 0;
  DWORD out_size = 0;
  bool overlapped = false;
  std::vector<uint8_t> record;
  bool malformed = false;
  DWORD error = 0;            // 0: succeeded; else the Windows error given
};

std::vector<JournalRecord> journal();
void clearJournal();
// Records that did not fit into the journal since the last clear.
unsigned journalDropped();

// The SetupAPI calls of the Plug and Play walk, named by these codes in the
// fault table: a fail fault of a call's code makes that call fail with the
// fault's error (the device information list is still destroyed when its
// destruction is failed). A fail fault of setupBindCode(call) makes binding
// the library report that function missing with the fault's error, and one
// of kSetupLoadLibrary makes loading "setupapi.dll" fail. Property reads are
// failed one property at a time with setupPropertyCode(SPDRP_...).
//
// The platform's own functions answer every call, but for the PCI bus number
// and address, which the platform does not report: those come from the
// REG_DWORD values "BusNumber" and "Address" of the device's Enum key; a
// missing value gives FALSE with last error ERROR_INVALID_DATA.
constexpr DWORD kSetupGetClassDevs = 0x5E7A0001;
constexpr DWORD kSetupEnumInterfaces = 0x5E7A0002;
constexpr DWORD kSetupInterfaceDetail = 0x5E7A0003;
constexpr DWORD kSetupGetProperty = 0x5E7A0004;
constexpr DWORD kSetupDestroyList = 0x5E7A0005;
constexpr DWORD kSetupLoadLibrary = 0x5E7A8000;
constexpr DWORD setupBindCode(DWORD call) { return call | 0x8000; }
constexpr DWORD setupPropertyCode(DWORD property) { return 0x5E7A0100 + property; }

// Opens and closes of device handles, named by these codes in the fault
// table (every open and every close is counted, as the journal lists them):
// a fail fault of kDriverOpen makes that open fail with the fault's error.
// No driver can refuse a close, so a fail fault of kDriverClose stands for the
// handle having been closed behind the caller's back (a stray close of the
// same value elsewhere in the process): the object is closed for real, a
// driver handle is forgotten with everything held through it, and the close
// fails with kUnknownHandleError (6, what Windows gives), whatever error the
// fault names. The value is then free, and the platform hands it to the next
// object the process makes.
//
// A close of a value the machine does not know (never a driver handle, or
// closed already) goes to the platform's CloseHandle and is journaled with
// device -1 and the error it got: a value another object has taken since
// closes that object.
constexpr DWORD kDriverOpen = 0x0DE70001;
constexpr DWORD kDriverClose = 0x0DE70002;

// Faults, counted from the moment they are set until clearFaults or a reset.
// The nth (1 = the next) well-formed request of `code` fails with `error`;
// nth 0 fails every one.
bool failRequest(DWORD code, unsigned nth, DWORD error);
// Every successful answer to `code` carries `value` as the u32 at `offset` of
// the output (e.g. a configuration block claiming 33 sections).
bool answerField(DWORD code, uint32_t offset, uint32_t value);
// Every completed `code` request carries `value` as the u32 at `offset` of
// its input record, as if the driver had written it there (a card count, an
// item count, a handle, a version).
bool answerRecordField(DWORD code, uint32_t offset, uint32_t value);
// The nth (1 = the next; 0 every) `code` request sent with an OVERLAPPED is
// left pending and completes, outputs and all, only when its result is
// waited for.
bool delayRequest(DWORD code, unsigned nth);
// A device that stops working: from the nth (1 or 0 = the next) well-formed
// request to `device` on, whatever its code, every request to it fails and
// does nothing. Only requests count; opens and closes go on as before, and a
// close still lets go of what the handle held. A WinRT board (its device
// number) fails each request with `error` (ERROR_GEN_FAILURE, 31, is what a
// device that is not functioning gives). WinDriver serves every card through
// one device, kWinDriverDevice, and refuses in its status word: each request
// completes (its OVERLAPPED too) and answers `error` as its status, e.g.
// 0x20000000, the status of a request the driver did not complete. A fail
// fault of the request's code comes first; both count the request. False for
// an error 0 or a device that is neither a WinRT board nor kWinDriverDevice.
bool failDeviceFrom(int device, unsigned nth, DWORD error);
void clearFaults();

}  // namespace qavsim
