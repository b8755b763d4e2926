// 1553 device-type resolution on simulated boards: the host interface word
// each bus decodes, boards that cannot be read, the filters over instance
// lists, the PC Card resolution, and the shared resolution list across
// processes (journal: who read board memory), including blocks that another
// program left in a state the library must not trust.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "device.h"
#include "catalogue.h"
#include "instances.h"
#include "namedobj.h"
#include "opentest.h"
#include "pnpfixture.h"
#include "productfixture.h"
#include "qav_install.h"
#include "simmachine.h"
#include "type1553.h"
#include "winrt.h"

using namespace qavtest;

namespace {

// Request codes the tests count in the simulator's journal as the mapping and unmapping of a
// board's memory regions; each read of a board type should issue one of each per region.
constexpr DWORD kMap = 0x80002018, kUnmap = 0x8000201C;
// The PCI enumeration id that the shared list's fixture devices carry, also written into a foreign
// block's enum id field at offset 524.
constexpr char kPci1553[] = "VEN_1AE5&DEV_0256";
// The trace line logged ahead of the resolving line when the word resolves to type 256.
constexpr char kIndistinguishable[] =
    "unable to determine exact board type (could be a Lomberth-1553, Birtwin-1553, or Cuvelo-1553) - classifying as "
    "Lomberth-1553";

// Counts the journal requests with the given code since the last clearJournal, whatever process or
// board issued them.
int requests(DWORD code) {
  int n = 0;
  for (const qavsim::JournalRecord &r : qavsim::journal())
    if (r.kind == qavsim::JournalRecord::kRequest && r.code == code) ++n;
  return n;
}

// A board whose first section holds `word` at its start.
int boardWithWord(qavsim::WinRTBoard board, uint32_t physical, uint16_t word, uint32_t length = 0x1000) {
  // The word is written only when the section is at least 2 bytes long, so a 1-byte section holds
  // no word at all; a failed addBoard returns a negative id, which the callers assert against.
  const int device = qavsim::addBoard(board.section(physical, length));
  if (device >= 0 && length >= 2) qavsim::writeDeviceMemory(device, physical, &word, sizeof word);
  return device;
}

class Type1553 : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts on a reset simulated machine and an initialised library; a failed reset or
    // init stops the test before any board is added.
    ASSERT_TRUE(qavsim::resetMachine());
    ASSERT_EQ(QAV_DLL_InitLibrary("4.10"), 1);
  }
  void TearDown() override {
    // Closes whatever a failed assertion left open, so no device object outlives its test; null
    // slots are skipped.
    for (qav::CDriver *slot : qav::openDeviceList)
      if (slot) slot->CloseDevice(err, nullptr);
  }
  char err[QAV_ERROR_TEXT_SIZE] = "";
  CleanMakerRoots clean_;
  TraceLog log_{View::Reg32, "c:\\qav_trace_1553.txt"};
};

TEST_F(Type1553, HostInterfaceWordByBus) {
  struct Row {
    uint32_t board_bus;
    long bus;
    uint16_t word;
    long type;          // 0: fails
    std::string err;    // "%s" stands for the device name
  };
  // Each row gets its own board and expects either a type or 0 with the error text. On PCI the
  // unknown values in the texts are bits 1 to 5 of the word: 0x0005 >> 1 is 2, and 0x0023 >> 1 is
  // 0x11, which is 17.
  const Row rows[] = {
      {qavsim::kBusPci, QAV_BUS_PCI, 0x0000, 256, ""},
      {qavsim::kBusPci, QAV_BUS_PCI, 0x0003, 259, ""},
      {qavsim::kBusPci, QAV_BUS_PCI, 0x8003, 285, ""},
      {qavsim::kBusPci, QAV_BUS_PCI, 0x000B, 276, ""},
      {qavsim::kBusPci, QAV_BUS_PCI, 0x0005, 0,
       "unknown Ambrisk-1553 host interface type value '2' associated with device '%s'"},
      // k takes all five bits: 17, not the 1 of a Dravik-1553.
      {qavsim::kBusPci, QAV_BUS_PCI, 0x0023, 0,
       "unknown Ambrisk-1553 host interface type value '17' associated with device '%s'"},
      {qavsim::kBusPci, QAV_BUS_PCI, 0xFFFF, 0, "invalid 1553 host interface value associated with device '%s'"},
      {qavsim::kBusPcmcia, QAV_BUS_PCMCIA, 0x000C, 283, ""},
      {qavsim::kBusPcmcia, QAV_BUS_PCMCIA, 0x0010, 264, ""},
      // Bit 5 set: (w & 0x3E) is 0x2C, not 0x0C.
      {qavsim::kBusPcmcia, QAV_BUS_PCMCIA, 0x002C, 264, ""},
      {qavsim::kBusPcmcia, QAV_BUS_PCMCIA, 0xFFFF, 0, "invalid 1553 host interface value associated with device '%s'"},
      {qavsim::kBusIsa, QAV_BUS_ISA, 0x0001, 0, "unknown bus type '1' in Read1553DeviceType()"},
  };
  long n = 0;
  for (const Row &row : rows) {
    ++n;
    // Row n gets board id n and its own address, 0x0FE10000 for the first row and 0x0FE20000 for
    // the second, so no two rows share a section.
    const uint32_t physical = 0x0FE00000 + 0x10000 * static_cast<uint32_t>(n);
    ASSERT_GE(boardWithWord(qavsim::WinRTBoard(row.board_bus, n), physical, row.word), 0);
    qav::CDriver *device = nullptr;
    ASSERT_EQ(qav::OpenWinRTNonWdmDevice(n, &device, err), 1) << err;
    const std::string name = device->device_name;
    // Log and journal are cleared after the open, so the checks below see only what
    // Read1553DeviceType itself did.
    log_.clear();
    qavsim::clearJournal();
    long type = 0;
    const int result = qav::Read1553DeviceType(row.bus, device, &type, err);
    const std::string what = "word " + std::to_string(row.word) + " on bus " + std::to_string(row.bus);
    EXPECT_EQ(result, row.type ? 1 : 0) << what;
    if (result) {
      EXPECT_EQ(type, row.type) << what;
      // A successful read logs the query line, then for type 256 the line saying the exact type
      // cannot be told apart, and then the resolving line with the type's name and the word in
      // hex.
      std::vector<std::string> expected = {"querying device type embedded in board memory for device '" + name + "'"};
      if (row.type == 256) expected.push_back(kIndistinguishable);
      char resolves[128];
      snprintf(resolves, sizeof resolves, "board type resolves to '%s' (host interface = 0x%x)",
               qav::getDeviceTypeName(static_cast<int>(row.type)), row.word);
      expected.push_back(resolves);
      std::vector<std::string> lines;   // without the mapping's own lines
      for (const std::string &line : log_.messages())
        if (line.rfind("mapped ", 0) != 0 && line.rfind("region ", 0) != 0) lines.push_back(line);
      EXPECT_EQ(lines, expected) << what;
    } else {
      // Only the first '%s' in the expected text is replaced by the opened device's name.
      std::string text = row.err;
      const size_t at = text.find("%s");
      if (at != std::string::npos) text.replace(at, 2, name);
      EXPECT_EQ(err, text) << what;
    }
    // The regions are mapped for the read only.
    EXPECT_EQ(requests(kMap), 1) << what;
    EXPECT_EQ(requests(kUnmap), 1) << what;
    // mem_mapped back at 0 shows that the read left no mapping on the device, on the failing rows
    // as well.
    EXPECT_EQ(device->mem_mapped, 0u) << what;
    // Each row closes its device, so the next row opens a fresh one and the TearDown finds nothing
    // left.
    EXPECT_EQ(device->CloseDevice(err, nullptr), 1) << err;
  }
}

TEST_F(Type1553, BoardsWithoutOneReadableRegion) {
  // Board 1 has two sections, and board 2 has one section of a single byte; neither can give a
  // word.
  qavsim::addBoard(qavsim::winrtPciBoard(1).section(0x0FE10000, 0x1000).section(0x0FE20000, 0x1000));
  ASSERT_GE(boardWithWord(qavsim::winrtPciBoard(2), 0x0FE30000, 0x0000, 1), 0);
  struct Row {
    long id;
    const char *err;
    int regions;
  };
  // regions is the number of mapping requests each read makes, and of unmapping requests: the
  // two-section board has both regions mapped and unmapped before its count is refused.
  const Row rows[] = {
      {1, "invalid memory region count '2' associated with device 'winrt_nonwdm_4.00@winrt_dev_id=1'", 2},
      // One byte cannot hold the word.
      {2, "invalid 1553 host interface value associated with device 'winrt_nonwdm_4.00@winrt_dev_id=2'", 1},
  };
  for (const Row &row : rows) {
    qav::CDriver *device = nullptr;
    ASSERT_EQ(qav::OpenWinRTNonWdmDevice(row.id, &device, err), 1) << err;
    // The journal is cleared per row, so the request counts cover this row's read only.
    qavsim::clearJournal();
    long type = 0;
    EXPECT_EQ(qav::Read1553DeviceType(QAV_BUS_PCI, device, &type, err), 0);
    EXPECT_STREQ(err, row.err);
    EXPECT_EQ(requests(kMap), row.regions);
    EXPECT_EQ(requests(kUnmap), row.regions);
    EXPECT_EQ(device->mem_mapped, 0u);
    EXPECT_EQ(device->CloseDevice(err, nullptr), 1) << err;
  }
}

// Boards reached by a device path, and a list of their instances.
struct PathBoards {
  qav::DeviceInstanceList list;
  std::vector<std::string> paths;
  // One path per word; the board at index missing is not added while its path stays on the list,
  // so opening that instance fails. Instance i is listed at bus 2, dev i, backed by board id 40 +
  // i at 0x0FE00000 + 0x10000 * i.
  PathBoards(uint32_t bus, const std::vector<uint16_t> &words, int missing = -1) {
    // The list is zeroed first, so type_resolved and resolved_type start at 0 on every entry.
    memset(&list, 0, sizeof list);
    list.bus_type = bus;
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string path = "\\\\?\\pci#ven_1ae5&dev_0256#" + std::to_string(i) + "#{x}";
      if (static_cast<int>(i) != missing)
        boardWithWord(qavsim::WinRTBoard(bus, 40 + static_cast<long>(i)).interfacePath(path).withoutLegacyName()
                          .withoutNamedWdmName(),
                      0x0FE00000 + 0x10000 * static_cast<uint32_t>(i), words[i]);
      snprintf(list.instances[i].name, sizeof list.instances[i].name, "%s", path.c_str());
      list.instances[i].bus = 2;
      list.instances[i].dev = static_cast<int32_t>(i);
      paths.push_back(path);
    }
    // The count is set after the loop, so words.size() must fit the list's instance array.
    list.count = static_cast<uint32_t>(words.size());
  }
};

// Builds a hardware record for WinRT driver 4.00 with the given type id, device number and bus;
// every other field stays zero.
ProductRecord winrtRecord(int type, unsigned number, uint32_t bus) {
  ProductRecord rec;
  memset(&rec, 0, sizeof rec);
  rec.is_hardware = 1;
  rec.device_type_id = type;
  rec.has_device_number = 1;
  rec.device_number = number;
  rec.bus_type = bus;
  strcpy(rec.driver_type, "winrt");
  strcpy(rec.driver_version, "4.00");
  return rec;
}

TEST_F(Type1553, BoardByBoardFilterKeepsTheWantedTypeInOrder) {
  // Words 0x0000, 0x0003 and 0x0000 resolve to types 256, 259 and 256, so a filter for 256 should
  // drop only the middle instance.
  PathBoards boards(QAV_BUS_PCI, {0x0000, 0x0003, 0x0000});
  const ProductRecord lomberth = winrtRecord(256, 0, QAV_BUS_PCI);
  log_.clear();
  ASSERT_EQ(qav::WinDrvFilter1553Instances(&boards.list, &lomberth, err), 1) << err;
  ASSERT_EQ(boards.list.count, 2u);
  // The kept entries move up in their first order: index 1 now holds the third path.
  EXPECT_EQ(boards.list.instances[0].name, boards.paths[0]);
  EXPECT_EQ(boards.list.instances[1].name, boards.paths[2]);
  // A kept entry carries the type the filter read and the flag that it was read.
  EXPECT_EQ(boards.list.instances[1].resolved_type, 256u);
  EXPECT_EQ(boards.list.instances[1].type_resolved, 1u);
  std::vector<std::string> decisions;
  for (const std::string &line : log_.messages())
    if (line.find("device instance") != std::string::npos || line.find("accessing") == 0) decisions.push_back(line);
  EXPECT_EQ(decisions,
            (std::vector<std::string>{
                "accessing specific 1553 device type info to resolve overloaded enumeration id",
                "leaving device instance '0' on the instance list - detected type 'Lomberth-1553' matches desired type "
                "'Lomberth-1553'",
                "removed device instance '1' from the instance list - detected type 'Dravik-1553' doesn't match desired "
                "type 'Lomberth-1553'",
                "leaving device instance '2' on the instance list - detected type 'Lomberth-1553' matches desired type "
                "'Lomberth-1553'"}));
  for (qav::CDriver *slot : qav::openDeviceList) EXPECT_EQ(slot, nullptr) << "every board is closed again";
  // A board whose handle the host closed behind the library's back: the
  // failed close is the result, and no object of the board stays listed.
  ASSERT_TRUE(qavsim::failRequest(qavsim::kDriverClose, 1, ERROR_INVALID_HANDLE));
  // The run over the compacted two-entry list fails at a close; last error 6 is
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(qav::WinDrvFilter1553Instances(&boards.list, &lomberth, err), 0);
  EXPECT_STREQ(err, "failed to close driver handle (last error = 6)");
  for (qav::CDriver *slot : qav::openDeviceList) EXPECT_EQ(slot, nullptr);
  // Clears the injected close failure before the test ends.
  qavsim::clearFaults();
}

TEST_F(Type1553, AFailingFilterKeepsTheList) {
  // Index 1 has no board, so its open fails after instance 0 was read as type 259; last error 2 is
  // ERROR_FILE_NOT_FOUND.
  PathBoards boards(QAV_BUS_PCI, {0x0003, 0x0000, 0x0000}, 1);
  const ProductRecord lomberth = winrtRecord(256, 0, QAV_BUS_PCI);
  EXPECT_EQ(qav::WinDrvFilter1553Instances(&boards.list, &lomberth, err), 0);
  EXPECT_EQ(err, "failed to open WinRT WDM device driver '" + boards.paths[1] + "' (last error = 2)");
  // A failed filter removes nothing, not even instance 0, whose type 259 does not match 256.
  ASSERT_EQ(boards.list.count, 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(boards.list.instances[i].name, boards.paths[i]);
  EXPECT_EQ(boards.list.instances[0].type_resolved, 1u) << "what was read is recorded";
  EXPECT_EQ(boards.list.instances[0].resolved_type, 259u);
  for (qav::CDriver *slot : qav::openDeviceList) EXPECT_EQ(slot, nullptr);
}

TEST_F(Type1553, PcCardResolutionKeepsTheWantedCardOpen) {
  // Words 0x000C and 0x0010 resolve to types 283 and 264; device number 1 of type 283 asks for a
  // second card of that type, which the list does not hold.
  PathBoards cards(QAV_BUS_PCMCIA, {0x000C, 0x0010});
  const ProductRecord soddart = winrtRecord(283, 1, QAV_BUS_PCMCIA);
  qav::CDriver *device = nullptr;
  EXPECT_EQ(qav::Resolve1553ConflictPCMCIA(&cards.list, 1, &soddart, &device, err), 0);
  EXPECT_STREQ(err, "logical device id 1 resolves to the second instance of device type 'Soddart-1553' - failed to "
                    "detect this device instance (possible causes: board not physically installed or device driver not "
                    "loaded/started)");
  for (qav::CDriver *slot : qav::openDeviceList) EXPECT_EQ(slot, nullptr) << "both cards were closed again";
  // A card whose handle the host closed behind the library's back: the
  // failed close is the result, and no object of the card stays listed.
  ASSERT_TRUE(qavsim::failRequest(qavsim::kDriverClose, 1, ERROR_INVALID_HANDLE));
  EXPECT_EQ(qav::Resolve1553ConflictPCMCIA(&cards.list, 1, &soddart, &device, err), 0);
  EXPECT_STREQ(err, "failed to close driver handle (last error = 6)");
  for (qav::CDriver *slot : qav::openDeviceList) EXPECT_EQ(slot, nullptr);
  qavsim::clearFaults();

  const ProductRecord farrowen = winrtRecord(264, 0, QAV_BUS_PCMCIA);
  // Device number 0 of type 264 is the first card of that type, the second on the list; it is
  // handed back open and not closed.
  ASSERT_EQ(qav::Resolve1553ConflictPCMCIA(&cards.list, 0, &farrowen, &device, err), 1) << err;
  EXPECT_EQ(std::string(device->device_name), "winrt_wdm_4.00@path=" + cards.paths[1]);
  EXPECT_EQ(device->is_open, 1u);
  EXPECT_EQ(device->CloseDevice(err, nullptr), 1) << err;

  const ProductRecord lomberth = winrtRecord(256, 0, QAV_BUS_PCI);
  // A record of type 256 is refused with an argument error that names the function.
  EXPECT_EQ(qav::Resolve1553ConflictPCMCIA(&cards.list, 0, &lomberth, &device, err), 0);
  EXPECT_STREQ(err, "invalid device type '256' supplied to Resolve1553ConflictPCMCIA()");
}

// The shared resolution list, written out from its layout by the tests.
class SharedList : public ::testing::Test {
 protected:
  // Registers three PnP devices at bus 2, devices 1 to 3, function 0, and a product that maps
  // logical ids 0 to 2 onto them; the boards are added by addBoards, so a test can change words_
  // first.
  void SetUp() override {
    ASSERT_TRUE(qavsim::resetMachine());
    ASSERT_EQ(QAV_DLL_InitLibrary("4.10"), 1);
    // Boards at 2:1.0 (Lomberth-1553), 2:2.0 (Dravik-1553) and 2:3.0 (Lomberth-1553).
    const uint16_t words[] = {0x0000, 0x0003, 0x0000};
    for (int i = 0; i < 3; ++i) {
      paths_.push_back(pnp_.add(pciDevice(kPci1553, 2, i + 1, 0)));
      words_[i] = words[i];
    }
    products_.hardware("Vantrel-1553-API", "6.40",
                       {board("Board0", "Lomberth-1553", "0"), board("Board1", "Dravik-1553", "1"),
                        board("Board2", "Lomberth-1553", "2")});
  }
  void addBoards() {
    // Each board is reached only through its PnP interface path, with board ids 10 to 12.
    for (int i = 0; i < 3; ++i)
      boardWithWord(qavsim::winrtPciBoard(10 + i).interfacePath(paths_[i]).withoutLegacyName().withoutNamedWdmName(),
                    0x0FE00000 + 0x10000 * static_cast<uint32_t>(i), words_[i]);
  }
  // The line the open helper prints after a successful open of the given board.
  std::string opened(int board) { return "device winrt_wdm_4.00@path=" + paths_[board]; }
  // Looks for an exact match among the trace log's lines.
  bool has(const std::string &line) {
    for (const std::string &m : log_.messages())
      if (m == line) return true;
    return false;
  }

  std::vector<std::string> paths_;
  uint16_t words_[3];
  PnpMachine pnp_;
  ProductMachine products_{View::Native};
  TraceLog log_{View::Native, "c:\\qav_trace_1553_shared.txt"};
};

// A block as another program left it: bytes at the layout's offsets.
class ForeignBlock {
 public:
  // Opens the list's named shared block itself, 9428 bytes, which is 596 header bytes plus 32
  // entries of 276 bytes; if that fails, ok() is false and the destructor closes nothing.
  ForeignBlock() {
    char err[QAV_ERROR_TEXT_SIZE];
    int preexisted = 0;
    ok_ = qav::openGlobalNamedObject(QAV_GSO_SHARED_MEM, 9428, 0, "qav_install_1553_pci_dev_list", &preexisted,
                                     reinterpret_cast<void **>(&bytes_), &handle_, err) == 1;
  }
  ~ForeignBlock() {
    char err[QAV_ERROR_TEXT_SIZE];
    int persists = 0;
    if (ok_) qav::closeGlobalNamedObject(handle_, 0, &persists, err);
  }
  bool ok() const { return ok_; }
  // Writes 4 bytes at any offset through memcpy, so the offset needs no alignment.
  void word(size_t offset, uint32_t value) { memcpy(bytes_ + offset, &value, 4); }
  const uint8_t *at(size_t offset) const { return bytes_ + offset; }
  // Copies the text without a terminating zero; the bytes after it keep what the block held.
  void text(size_t offset, const std::string &value) { memcpy(bytes_ + offset, value.data(), value.size()); }
  void entry(int i, const std::string &name, int bus, int dev, int func, uint32_t type) {
    // Entry i starts at 596 + 276 * i, so entry 2 starts at 1148: a 256-byte name, then bus, dev,
    // func, a type-read flag set to 1 and the type, 4 bytes each.
    const size_t at = 596 + 276 * static_cast<size_t>(i);
    text(at, name);
    word(at + 256, static_cast<uint32_t>(bus));
    word(at + 260, static_cast<uint32_t>(dev));
    word(at + 264, static_cast<uint32_t>(func));
    word(at + 268, 1);
    word(at + 272, type);
  }

 private:
  bool ok_ = false;
  uint8_t *bytes_ = nullptr;
  HANDLE handle_ = nullptr;
};

TEST_F(SharedList, TheNthBoardOfTheWantedTypeAndASecondProcessThatReadsNoBoard) {
  addBoards();
  // An interface of another driver with a longer path, walked before the
  // boards: the walk's own buffer then holds more than each board's name.
  PnpDevice other = pciDevice(kPci1553, 2, 0, 0);
  other.instance += std::string(60, 'X');
  other.service = "OtherDriver";
  pnp_.add(other);
  log_.clear();
  // The first helper opens logical id 2 and then holds it, keeping the list alive, until the test
  // sets the go event; the test waits for the ready event before it checks anything.
  RunningHelper first("open_helper.exe", "winxp", "open 2 ; hold qavtest_1553");
  ASSERT_TRUE(first.started());
  // Manual-reset events created unsignalled; if the helper created them first, CreateEventA opens
  // the same objects.
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "qavtest_1553_ready");
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "qavtest_1553_go");
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
  // Logical id 2 is the second Lomberth-1553, the third board found.
  char pid[32];
  // The creation line gives the creator's process id in hex, with a leading 0x.
  snprintf(pid, sizeof pid, "0x%lx", first.pid());
  EXPECT_TRUE(has("the 1553 device type resolution list does not currently exist - creating the list (process id = " +
                  std::string(pid) + ")"));
  EXPECT_EQ(requests(kMap), 3) << "the creator read every board once";
  {
    // Every process can read the block: each name's field is zero after its
    // text, never what the creating process had in its memory.
    ForeignBlock block;
    EXPECT_TRUE(block.ok());
    for (int i = 0; i < 3 && block.ok(); ++i) {
      const uint8_t *name = block.at(596 + 276 * static_cast<size_t>(i));
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(name)), paths_[i]);
      size_t dirty = 0;
      // Counts the nonzero bytes from the end of the path to the end of the 256-byte name field.
      for (size_t b = paths_[i].size(); b < 256; ++b) dirty += name[b] != 0;
      EXPECT_EQ(dirty, 0u) << "entry " << i;
    }
  }
  bool opened_third = false;
  for (const std::string &m : log_.messages())
    opened_third |= m.rfind("successfully opened device driver 'winrt_wdm_4.00@path=" + paths_[2] + "'", 0) == 0;
  EXPECT_TRUE(opened_third);

  // Cleared so that the second process's counts and lines are its own.
  qavsim::clearJournal();
  log_.clear();
  // A second helper opens ids 1 and 0 and closes each; per open it prints the result, the opened
  // device and the close result.
  EXPECT_EQ(runOpenHelper("winxp", "open 1 ; open 0"),
            (std::vector<std::string>{"open result=1 err=", opened(1), "close result=1 err=", "open result=1 err=",
                                      opened(0), "close result=1 err="}));
  EXPECT_EQ(requests(kMap), 0) << "the second process consults the list only";
  EXPECT_TRUE(has("attached to existing 1553 device type resolution list"));
  // Releases the first helper, which then closes its device and exits; the events are closed only
  // once it has finished.
  SetEvent(go);
  DWORD code = 0;
  EXPECT_TRUE(first.wait(30000, &code));
  CloseHandle(ready);
  CloseHandle(go);
}

TEST_F(SharedList, AFailedFillIsSeenByEveryLaterOpen) {
  // Board 1 gives an invalid word, so the first process's fill of the list fails at that board
  // even though board 0 is readable.
  words_[1] = 0xFFFF;
  addBoards();
  RunningHelper first("open_helper.exe", "winxp", "open 0 ; hold qavtest_1553f");
  ASSERT_TRUE(first.started());
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "qavtest_1553f_ready");
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "qavtest_1553f_go");
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
  const std::string failure =
      "invalid 1553 host interface value associated with device 'winrt_wdm_4.00@path=" + paths_[1] + "'";
  char pid[32];
  snprintf(pid, sizeof pid, "0x%lx", first.pid());
  // A later process that opens board 0, a good board, still gets the stored failure with the
  // creator's id and text.
  EXPECT_EQ(runOpenHelper("winxp", "open 0"),
            std::vector<std::string>{"open result=0 err=a process other than the current process attempted to "
                                     "initialize the 1553 device type resolution list but failed (other process id = " +
                                     std::string(pid) + ", details = '" + failure + "')"});
  SetEvent(go);
  DWORD code = 0;
  EXPECT_TRUE(first.wait(30000, &code));
  CloseHandle(ready);
  CloseHandle(go);
}

TEST_F(SharedList, ABlockLeftByAnotherProgramIsNotTrusted) {
  addBoards();
  // The test creates the block before any helper runs and holds it, so every helper attaches to
  // these bytes instead of creating a list.
  ForeignBlock block;
  ASSERT_TRUE(block.ok());
  const std::string other = "open result=0 err=a process other than the current process ";

  // A format word of 2 is refused; only 1 is accepted below.
  block.word(0, 2);
  EXPECT_EQ(runOpenHelper("winxp", "open 0 ; open 0"),
            (std::vector<std::string>{
                other + "initialized the 1553 device type resolution list but the list formats are incompatible",
                other + "initialized the 1553 device type resolution list but the list formats are incompatible"}))
      << "a process that failed to attach tries the same block again";

  // Format 1 with the word at 4 set to 0 reads as a failed fill by the process whose id sits at
  // 520; the 512 'E' bytes fill offsets 8 to 519 with no terminator.
  block.word(0, 1);
  block.word(4, 0);
  block.word(520, 0x1234);
  block.text(8, std::string(512, 'E'));
  const std::vector<std::string> out = runOpenHelper("winxp", "open 0");
  ASSERT_EQ(out.size(), 1u);
  // The report holds at most 511 of them, so the text stops before it reaches the id at 520.
  const std::string expected = other +
                               "attempted to initialize the 1553 device type resolution list but failed (other process "
                               "id = 0x1234, details = '" + std::string(511, 'E');
  // Both sides are cut to the shorter length, since the helper's error text may end before the
  // whole expected prefix.
  EXPECT_EQ(out[0].substr(0, expected.size()), expected.substr(0, out[0].size()));
  EXPECT_LE(out[0].size(), std::string("open result=0 err=").size() + 511);

  // Counts beyond 32 are read as 32; the boards are found among the first 32 entries.
  block.word(4, 1);
  // The word at 4 set to 1 marks the list as filled; the enum id, the bus and the count at 592
  // complete the header.
  block.text(524, kPci1553);
  block.word(588, QAV_BUS_PCI);
  // The entries match the boards: bus 2, devices 1 to 3, function 0, with type 259 for the middle
  // board and 256 for the others.
  for (int i = 0; i < 3; ++i) block.entry(i, paths_[i], 2, i + 1, 0, i == 1 ? 259 : 256);
  for (uint32_t count : {33u, 0xFFFFFFFFu}) {
    block.word(592, count);
    EXPECT_EQ(runOpenHelper("winxp", "open 2"),
              (std::vector<std::string>{"open result=1 err=", opened(2), "close result=1 err="}))
        << count;
  }
  // A board at a listed location under another name is not that board.
  std::string renamed = paths_[1];
  // Flips the last character, so the name differs from the path whatever it ended in.
  renamed.back() = renamed.back() == 'x' ? 'y' : 'x';
  block.entry(1, renamed, 2, 2, 0, 259);
  EXPECT_EQ(runOpenHelper("winxp", "open 1"),
            std::vector<std::string>{"open result=0 err=failed to locate device '" + paths_[1] +
                                     "' (pci bus = 2, pci dev = 2, pci func = 0) on the device type resolution list"});
  // Restores entry 1, so the later rows fail only for their own change.
  block.entry(1, paths_[1], 2, 2, 0, 259);
  // A listed board whose type was not read.
  block.word(596 + 276 * 2 + 268, 0);
  EXPECT_EQ(runOpenHelper("winxp", "open 2"),
            std::vector<std::string>{"open result=0 err=unspecified device type associated with device '" + paths_[2] +
                                     "' on the device type resolution list"});
  // A board the list does not hold.
  block.entry(0, paths_[0], 7, 7, 7, 256);
  EXPECT_EQ(runOpenHelper("winxp", "open 0"),
            std::vector<std::string>{"open result=0 err=failed to locate device '" + paths_[0] +
                                     "' (pci bus = 2, pci dev = 1, pci func = 0) on the device type resolution list"});
}

TEST_F(SharedList, AnotherObjectHoldingTheName) {
  addBoards();
  // A mutex that holds the block's name makes the file mapping fail; Windows reports
  // ERROR_INVALID_HANDLE, 6, when the name belongs to an object of another type.
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "qav_install_1553_pci_dev_list");
  ASSERT_NE(mutex, nullptr);
  const std::vector<std::string> out = runOpenHelper("winxp", "open 0");
  ASSERT_EQ(out.size(), 1u);
  // Prefix match, because the details may go on after the last error.
  EXPECT_EQ(out[0].rfind("open result=0 err=failed to open the 1553 device type resolution list shared memory block "
                         "(details: failed to create file mapping object 'qav_install_1553_pci_dev_list' (last error = 6)",
                         0),
            0u)
      << out[0];
  CloseHandle(mutex);
}

}  // namespace
