// The driver package data file and the serial number enumeration: files of
// both versions written here byte for byte from the file layout, the whole
// read with every way a file can fail it, the item look-up, and the serial
// list through the test USB API library.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qav_install.h"
#include "usbapi.h"

namespace usbapi = qavsim::usbapi;

namespace {

// The file layout, per version.
struct Layout {
  // Every field except size is a byte offset into the file. The offsets locate the entry count
  // word, the 48 device type ids, the 48 item counts, then 48×16 names of 32 bytes and 48×16
  // values of 64 bytes.
  uint32_t size, entry_count, device_type_id, item_count, item_name, item_value;
};
// For version 1 the names end at 7024 + 48*16*32 = 31600, where the values start. The values end
// at 31600 + 49152 = 80752, which leaves a trailing area up to 87936. Both sizes are multiples of
// 4, so seal sums whole words.
const Layout kV1 = {87936, 300, 304, 6832, 7024, 31600};
// Version 2 moves the tables but keeps their sizes: 7152 + 192 = 7344 for the names and 7344 +
// 24576 = 31920 for the values.
const Layout kV2 = {88896, 428, 432, 7152, 7344, 31920};

// The file is created in the working directory, and TearDown deletes it after each test.
const char kPath[] = "qav_pkgfile_test.dat";
const char kGuid[] = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
using Items = std::vector<std::pair<std::string, std::string>>;

// Builds a package file image in memory: construct it, add entries with entry(), patch words, then
// seal() and write(). Any byte changed after seal() no longer matches the stored checksum.
class PackageFile {
 public:
  // Word 0 is the version and word 4 the checksum. The bytes between word 4 and the entry count
  // keep the pattern.
  PackageFile(uint32_t version, const Layout &layout) : layout_(layout), bytes_(layout.size) {
    // The areas the library does not interpret carry a pattern, so that a
    // reader that skipped them would be caught.
    for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<uint8_t>(i * 7 + 3);
    word(0, version);
    // The file starts with no entries, and the ids and item counts of all 48 slots are zeroed, so
    // unused slots read as 0.
    word(layout.entry_count, 0);
    for (int e = 0; e < 48; ++e) {
      word(layout.device_type_id + 4 * e, 0);
      word(layout.item_count + 4 * e, 0);
    }
    // Every name and value field is zeroed, so a text shorter than its field ends in a NUL.
    memset(&bytes_[layout.item_name], 0, 48 * 16 * 32);
    memset(&bytes_[layout.item_value], 0, 48 * 16 * 64);
  }
  PackageFile &entry(uint32_t type_id, const Items &items) {
    // Entries take slots in call order, and the stored entry count always equals the number of
    // entry() calls so far.
    const uint32_t e = entries_++;
    word(layout_.entry_count, entries_);
    word(layout_.device_type_id + 4 * e, type_id);
    word(layout_.item_count + 4 * e, static_cast<uint32_t>(items.size()));
    for (size_t j = 0; j < items.size(); ++j) {
      // Texts fill their field at most; a full-width one has no NUL.
      memcpy(&bytes_[layout_.item_name + (e * 16 + j) * 32], items[j].first.data(), std::min<size_t>(items[j].first.size(), 32));
      memcpy(&bytes_[layout_.item_value + (e * 16 + j) * 64], items[j].second.data(), std::min<size_t>(items[j].second.size(), 64));
    }
    return *this;
  }
  // The word is copied in host byte order, little-endian on Windows, so byte 3 of word 0 is the
  // version's high byte.
  void word(size_t offset, uint32_t value) { memcpy(&bytes_[offset], &value, 4); }
  // The 32-bit sum of all words with the checksum word as 0.
  PackageFile &seal() {
    // The checksum word counts as 0 in the sum, so sealing an image again gives the same value.
    word(4, 0);
    uint32_t sum = 0;
    // The unsigned addition wraps modulo 2^32, and the loop covers every word up to the layout's
    // size.
    for (size_t i = 0; i < bytes_.size(); i += 4) {
      uint32_t w;
      memcpy(&w, &bytes_[i], 4);
      sum += w;
    }
    word(4, sum);
    return *this;
  }
  std::vector<uint8_t> &bytes() { return bytes_; }
  // SIZE_MAX writes the whole image. A smaller size truncates it, and a larger one pads the tail
  // with 0x5A bytes.
  void write(const char *path = kPath, size_t size = SIZE_MAX) const {
    FILE *f = fopen(path, "wb");
    // A fatal assertion here returns from write only, not from the calling test.
    ASSERT_NE(f, nullptr);
    const size_t n = size == SIZE_MAX ? bytes_.size() : size;
    std::vector<uint8_t> out(bytes_);
    out.resize(n, 0x5A);
    // When n is 0 nothing is written, which leaves an empty file.
    if (n) fwrite(out.data(), 1, n, f);
    fclose(f);
  }

 private:
  Layout layout_;
  std::vector<uint8_t> bytes_;
  uint32_t entries_ = 0;
};

// Returns the four items the serial enumeration reads. The stem goes into DriverNamePrimary, so
// tests can pass invalid library names.
Items usbItems(const std::string &stem = usbapi::kStem) {
  return {{"DriverType", "tolvusb"}, {"DriverVer", "3.4.5"}, {"DriverNamePrimary", stem}, {"DriverNameSecondary", kGuid}};
}

class PackageFileTest : public ::testing::Test {
 protected:
  char err[QAV_ERROR_TEXT_SIZE] = "";
  void SetUp() override {
    ASSERT_TRUE(usbapi::reset());
    ASSERT_EQ(QAV_DLL_InitLibrary("4.10"), 1);
  }
  void TearDown() override { DeleteFileA(kPath); }
};

TEST_F(PackageFileTest, BothVersionsAreReturnedWhole) {
  struct Row {
    long version;
    Layout layout;
  };
  for (const Row &row : {Row{1, kV1}, Row{2, kV2}}) {
    PackageFile file(static_cast<uint32_t>(row.version), row.layout);
    file.entry(296, usbItems()).entry(7, {{"DriverType", "winrt"}}).seal().write();
    // The 0xCC bytes from the version's size to the end of the buffer must survive the read, which
    // shows the read copies no more than that version's size.
    std::vector<uint8_t> buffer(sizeof(DriverPackageData) + 16, 0xCC);
    ASSERT_EQ(QAV_DLL_ReadDriverPackageDataFile(kPath, row.version, reinterpret_cast<DriverPackageData *>(buffer.data()), err), 1)
        << err;
    EXPECT_EQ(memcmp(buffer.data(), file.bytes().data(), row.layout.size), 0) << row.version;
    // Nothing is written past the version's size.
    for (size_t i = row.layout.size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCC) << row.version << " " << i;
  }
  // A longer file is read up to its version's size.
  PackageFile file(1, kV1);
  // The file is 90000 bytes: the sealed 87936-byte image followed by 0x5A padding. A successful
  // read shows the padding is neither required to be absent nor counted in the checksum.
  file.seal().write(kPath, 90000);
  DriverPackageData buffer;
  EXPECT_EQ(QAV_DLL_ReadDriverPackageDataFile(kPath, 1, &buffer, err), 1) << err;
}

TEST_F(PackageFileTest, EveryBrokenFileIsRefusedWithItsText) {
  const std::string p = kPath;
  struct Row {
    const char *what;
    std::function<void()> lay;
    long dpd_ver;
    std::string text;
  };
  // Windows error 2 is "file not found" and 38 is "reached the end of the file". Files under 4
  // bytes fail at the version read, and a file one byte short of 87936 fails at the contents read.
  const std::vector<Row> rows = {
      {"missing", [] { DeleteFileA(kPath); }, 1, "failed to open driver package data file '" + p + "' (last error = 2)"},
      {"0 bytes", [] { PackageFile(1, kV1).seal().write(kPath, 0); }, 1,
       "failed to read version from driver package data file '" + p + "' (last error = 38)"},
      {"3 bytes", [] { PackageFile(1, kV1).seal().write(kPath, 3); }, 1,
       "failed to read version from driver package data file '" + p + "' (last error = 38)"},
      {"version 0", [] { PackageFile(0, kV1).seal().write(); }, 1,
       "detected unrecognized version item '0' in driver package data file '" + p + "'"},
      {"version 3", [] { PackageFile(3, kV2).seal().write(); }, 3,
       "detected unrecognized version item '3' in driver package data file '" + p + "'"},
      {"version 2 read as 1", [] { PackageFile(2, kV2).seal().write(); }, 1,
       "unexpected version detected in driver package data file '" + p + "' (expected = 1, actual = 2)"},
      {"truncated", [] { PackageFile(1, kV1).seal().write(kPath, 87935); }, 1,
       "failed to read contents of driver package data file '" + p + "' (last error = 38)"},
      {"checksum word changed", [] {
         PackageFile file(2, kV2);
         file.seal();
         // Flipping the low bit of the stored checksum after sealing makes the checksum word the
         // only thing that differs from a valid image.
         file.bytes()[4] ^= 1;
         file.write();
       }, 2, "driver package data file '" + p + "' appears to be corrupt (file checksum verification failed)"},
  };
  // Each row's lay() replaces or deletes kPath before the read. err is compared as whole text, so
  // the full message must match.
  for (const Row &row : rows) {
    row.lay();
    DriverPackageData buffer;
    EXPECT_EQ(QAV_DLL_ReadDriverPackageDataFile(kPath, row.dpd_ver, &buffer, err), 0) << row.what;
    EXPECT_EQ(err, row.text) << row.what;
  }
}

// Counts beyond the tables (48 entries, 16 items each) are outside the
// format: the whole read hands out the checksum-valid image as it is, and
// the item look-up refuses it rather than read past the tables.
TEST_F(PackageFileTest, CountsBeyondTheTablesAreReadWholeButNotLookedUp) {
  const std::string p = kPath;
  const std::string details = "failed to read driver items for device type id 296 from driver package data file (details: ";
  struct Row {
    const char *what;
    uint32_t version;
    Layout layout;
    size_t offset;   // of the count, after a first entry of the USB type
    uint32_t value;
    std::string text;
  };
  // Offset kV2.item_count+4 is the count of entry 1, the empty entry of type 5. The look-up still
  // fails although type 296 is entry 0, so counts of entries after the match are checked too.
  const Row rows[] = {
      {"entry_count 49", 1, kV1, kV1.entry_count, 49,
       "driver package data file '" + p + "' holds 49 device type entries (maximum is 48)"},
      {"entry_count 0xFFFFFFFF", 2, kV2, kV2.entry_count, 0xFFFFFFFFu,
       "driver package data file '" + p + "' holds 4294967295 device type entries (maximum is 48)"},
      {"item_count 17", 2, kV2, kV2.item_count + 4, 17,
       "driver package data file '" + p + "' holds 17 driver items for entry 1 (maximum is 16)"},
      {"item_count 0xFFFFFFFF", 1, kV1, kV1.item_count, 0xFFFFFFFFu,
       "driver package data file '" + p + "' holds 4294967295 driver items for entry 0 (maximum is 16)"},
  };
  usbapi::setDevices({"SN0001"}, 1);
  for (const Row &row : rows) {
    PackageFile file(row.version, row.layout);
    file.entry(296, usbItems()).entry(5, {});
    // The count is overwritten before seal, so the checksum stays valid and only the count check
    // can reject the file.
    file.word(row.offset, row.value);
    file.seal().write();
    DriverPackageData buffer;
    ASSERT_EQ(QAV_DLL_ReadDriverPackageDataFile(kPath, row.version, &buffer, err), 1) << row.what << ": " << err;
    EXPECT_EQ(memcmp(&buffer, file.bytes().data(), row.layout.size), 0) << row.what;
    DeviceSerialList list;
    // The 0xCC fill lets num_devs show that the failed look-up wrote nothing to the list.
    memset(&list, 0xCC, sizeof list);
    EXPECT_EQ(LL_EnumDeviceInstancesSerial(296, kPath, 1, &list, err), 0) << row.what;
    EXPECT_EQ(err, details + row.text + ")") << row.what;
    EXPECT_EQ(list.num_devs, 0xCCCCCCCCu) << row.what;
  }
  // An item count above 16 of an entry beyond entry_count is not looked at.
  PackageFile file(1, kV1);
  file.entry(296, usbItems());
  // Slot 30 lies past entry_count 1, so its count of 99 is in an unused slot and the enumeration
  // succeeds.
  file.word(kV1.item_count + 4 * 30, 99);
  file.seal().write();
  DeviceSerialList list;
  ASSERT_EQ(LL_EnumDeviceInstancesSerial(296, kPath, 1, &list, err), 1) << err;
  EXPECT_EQ(list.num_devs, 1u);

  // Full tables are inside the format: 48 entries, the last one the USB
  // type with 16 items, the four it needs in the last slots.
  for (const auto &version : {std::make_pair(1u, kV1), std::make_pair(2u, kV2)}) {
    PackageFile full(version.first, version.second);
    // 47 filler entries plus the USB one fill all 48 slots. 12 filler items plus the four from
    // usbItems fill all 16, which puts the needed items in slots 12 to 15.
    for (uint32_t e = 0; e < 47; ++e) full.entry(1000 + e, {{"DriverType", "winrt"}});
    Items items;
    for (int j = 0; j < 12; ++j) items.push_back({"Other" + std::to_string(j), "x"});
    for (const auto &item : usbItems()) items.push_back(item);
    full.entry(296, items).seal().write();
    memset(&list, 0xCC, sizeof list);
    EXPECT_EQ(LL_EnumDeviceInstancesSerial(296, kPath, 1, &list, err), 1) << "version " << version.first << ": " << err;
    EXPECT_EQ(list.num_devs, 1u) << "version " << version.first;
  }
}

// Installers may read the file while another program has it open for
// writing, as the C runtime's plain open for reading allows.
TEST_F(PackageFileTest, TheFileIsReadWhileAnotherProgramWritesIt) {
  PackageFile file(2, kV2);
  file.entry(296, usbItems()).seal().write();
  // This handle holds write access, so the library's later open for reading succeeds only if it
  // also shares writing. This handle in turn shares reading.
  HANDLE writer = CreateFileA(kPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  DriverPackageData buffer;
  EXPECT_EQ(QAV_DLL_ReadDriverPackageDataFile(kPath, 2, &buffer, err), 1) << err;
  usbapi::setDevices({"SN0001"}, 1);
  DeviceSerialList list;
  EXPECT_EQ(LL_EnumDeviceInstancesSerial(296, kPath, 1, &list, err), 1) << err;
  // The handle is closed only after both reads, so both ran while the writer was open.
  CloseHandle(writer);
}

TEST_F(PackageFileTest, AChangedByteInAnyAreaFailsTheChecksum) {
  for (const Layout &layout : {kV1, kV2}) {
    // The version follows from the size: 87936 means version 1, anything else version 2.
    const uint32_t version = layout.size == kV1.size ? 1 : 2;
    // version's high byte, checksum, header, entry count, type ids, middle,
    // item counts, names, values, trailing area, last byte.
    const size_t offsets[] = {3, 6, 100, layout.entry_count + 1, layout.device_type_id + 8, layout.device_type_id + 200,
                              layout.item_count + 2, layout.item_name + 5000, layout.item_value + 30000,
                              layout.item_value + 49152 + 10, layout.size - 1};
    for (size_t offset : offsets) {
      PackageFile file(version, layout);
      file.entry(296, usbItems()).seal();
      // Each image is changed after seal. XOR with 0x10 at offset 3 adds 0x10000000 to the version
      // word.
      file.bytes()[offset] ^= 0x10;
      file.write();
      DriverPackageData buffer;
      EXPECT_EQ(QAV_DLL_ReadDriverPackageDataFile(kPath, version, &buffer, err), 0) << version << " " << offset;
      // At offset 3 the version check comes first. For example, version 2 reads as 0x10000002 =
      // 268435458 and is refused as unrecognized before the checksum is looked at.
      if (offset == 3)
        EXPECT_EQ(err, "detected unrecognized version item '" + std::to_string(0x10000000u + version) +
                           "' in driver package data file 'qav_pkgfile_test.dat'");
      else
        EXPECT_STREQ(err, "driver package data file 'qav_pkgfile_test.dat' appears to be corrupt (file checksum verification failed)")
            << version << " " << offset;
    }
  }
}

TEST_F(PackageFileTest, SerialEnumerationListsTheUsbDevicesOfTheType) {
  // Three devices are listed. The 31-character serial leaves room for a NUL among the 32 bytes per
  // slot that the check below reads.
  usbapi::setDevices({"SN0001", "SN0002", std::string(31, 'Z')}, 2);
  // Names in another case, the first of two entries, the type after another.
  PackageFile file(2, kV2);
  // Type 7 comes first and type 296 appears twice, with only the first 296 entry holding usable
  // items. Success shows the first match is taken and item names match regardless of case.
  file.entry(7, {{"DriverType", "winrt"}})
      .entry(296, {{"DRIVERTYPE", "tolvusb"}, {"drivervEr", "3.4.5"}, {"DriverNamePrimary", usbapi::kStem},
                   {"DriverNameSecondary", kGuid}})
      .entry(296, {{"DriverType", "other"}})
      .seal()
      .write();
  DeviceSerialList list;
  memset(&list, 0xCC, sizeof list);
  // Clearing the calls leaves calls() with only this enumeration's calls.
  usbapi::clearCalls();
  ASSERT_EQ(LL_EnumDeviceInstancesSerial(296, kPath, 1, &list, err), 1) << err;
  EXPECT_EQ(list.num_devs, 3u);
  EXPECT_STREQ(list.serials[0], "SN0001");
  EXPECT_STREQ(list.serials[1], "SN0002");
  EXPECT_EQ(std::string(list.serials[2]), std::string(31, 'Z'));
  // Slots 3 to 63 end up zero although the list was filled with 0xCC, so on success the whole list
  // is written.
  for (int i = 3; i < 64; ++i)
    for (int c = 0; c < 32; ++c) ASSERT_EQ(list.serials[i][c], 0) << i;
  ASSERT_EQ(usbapi::calls().size(), 2u);
  EXPECT_EQ(usbapi::calls()[1].args[1], 0x2A7Cu);

  // An empty serial number is listed like any other.
  usbapi::setDevices({"", "SN0002"}, 1);
  memset(&list, 0xCC, sizeof list);
  ASSERT_EQ(LL_EnumDeviceInstancesSerial(296, kPath, 1, &list, err), 1) << err;
  EXPECT_EQ(list.num_devs, 2u);
  EXPECT_STREQ(list.serials[0], "");
  EXPECT_STREQ(list.serials[1], "SN0002");

  // No device: success with an empty, zeroed list.
  usbapi::setDevices({}, 0);
  memset(&list, 0xCC, sizeof list);
  ASSERT_EQ(LL_EnumDeviceInstancesSerial(296, kPath, 1, &list, err), 1) << err;
  const std::vector<uint8_t> zero(sizeof list, 0);
  // Every byte is zero, num_devs included.
  EXPECT_EQ(memcmp(&list, zero.data(), sizeof list), 0);
}

TEST_F(PackageFileTest, SerialEnumerationFailuresLeaveTheListUntouched) {
  const std::string p = kPath;
  const std::string wide_name(32, 'N');
  const std::string wide_value(64, 'v');
  struct Row {
    const char *what;
    long type_id, ds_ver;
    Items items;
    std::string text;
  };
  const std::string details = "failed to read driver items for device type id 296 from driver package data file (details: ";
  // Item names ignore case, but the DriverType value is matched exactly: "TOLVUSB" is refused, and
  // the DriverVer value "3.4.5 " is refused with its trailing blank kept. The library name must be
  // 1 to 63 characters with no path; the 64-character stem fills its value field with no NUL.
  const std::vector<Row> rows = {
      {"ds_ver 2", 296, 2, usbItems(), "device serial number list structure version '2' is invalid or not supported"},
      {"unknown type", 99999, 1, usbItems(), "unable to obtain device info for device type id '99999'"},
      {"resolution by id", 285, 1, usbItems(), "serial number enumeration is not supported for device type id 285"},
      {"upper-case type", 296, 1, {{"DriverType", "TOLVUSB"}, {"DriverVer", "3.4.5"}, {"DriverNamePrimary", "x"}, {"DriverNameSecondary", "y"}},
       "serial enumeration is not supported by the driver associated with device type id 296 within driver package data file '" + p +
           "' (driver type = 'TOLVUSB', driver version = '3.4.5')"},
      {"version with a blank", 296, 1, {{"DriverType", "tolvusb"}, {"DriverVer", "3.4.5 "}, {"DriverNamePrimary", "x"}, {"DriverNameSecondary", "y"}},
       "serial enumeration is not supported by the driver associated with device type id 296 within driver package data file '" + p +
           "' (driver type = 'tolvusb', driver version = '3.4.5 ')"},
      {"missing item", 296, 1, {{"DriverType", "tolvusb"}, {"DriverVer", "3.4.5"}, {"DriverNamePrimary", "x"}},
       details + "driver item 'DriverNameSecondary' for device type id 296 is not contained in driver package data file '" + p + "')"},
      {"full-width name", 296, 1, {{"DriverType" + std::string(22, 'X'), "tolvusb"}, {"DriverType", "tolvusb"}, {"DriverVer", "3.4.5"},
                                   {"DriverNamePrimary", usbapi::kStem}, {wide_name, "x"}},
       details + "driver item 'DriverNameSecondary' for device type id 296 is not contained in driver package data file '" + p + "')"},
      {"full-width stem", 296, 1, usbItems(wide_value),
       "invalid TOLV-USB API library name '" + wide_value + "' - it must be a plain file name of 1 to 63 characters"},
      {"stem with ..\\", 296, 1, usbItems("..\\qavsim_usbapi"),
       "invalid TOLV-USB API library name '..\\qavsim_usbapi' - it must be a plain file name of 1 to 63 characters"},
      {"stem with a colon", 296, 1, usbItems("c:qavsim_usbapi"),
       "invalid TOLV-USB API library name 'c:qavsim_usbapi' - it must be a plain file name of 1 to 63 characters"},
  };
  for (const Row &row : rows) {
    // Each row writes a version 1 file whose single entry is type 296 with that row's items.
    PackageFile file(1, kV1);
    file.entry(296, row.items).seal().write();
    DeviceSerialList list;
    memset(&list, 0xCC, sizeof list);
    EXPECT_EQ(LL_EnumDeviceInstancesSerial(row.type_id, kPath, row.ds_ver, &list, err), 0) << row.what;
    EXPECT_EQ(err, row.text) << row.what;
    // The list is checked byte by byte, so no failure path may write any part of it.
    for (size_t i = 0; i < sizeof list; ++i) ASSERT_EQ(reinterpret_cast<uint8_t *>(&list)[i], 0xCC) << row.what;
  }
  // The type is checked before the file is opened, and a type the file lacks is named.
  DeviceSerialList list;
  // The package file does not exist, yet the type error is reported, so the type is checked before
  // the file is opened.
  EXPECT_EQ(LL_EnumDeviceInstancesSerial(285, "no_such_package.dat", 1, &list, err), 0);
  EXPECT_STREQ(err, "serial number enumeration is not supported for device type id 285");
  // The USB items sit only under type 7, so type 296 is absent even though the file holds its
  // items.
  PackageFile(2, kV2).entry(7, usbItems()).seal().write();
  EXPECT_EQ(LL_EnumDeviceInstancesSerial(296, kPath, 1, &list, err), 0);
  EXPECT_EQ(err, details + "device type id 296 is not supported by driver package data file '" + p + "')");
  // A failing USB API call fails the enumeration.
  PackageFile(2, kV2).entry(296, usbItems()).seal().write();
  // The list-devices call of the test library is made to return 5. Only the start of the message,
  // the call name and the result, is checked.
  usbapi::setResult(usbapi::kListDevices, 5);
  EXPECT_EQ(LL_EnumDeviceInstancesSerial(296, kPath, 1, &list, err), 0);
  EXPECT_EQ(std::string(err).rfind("TOLV_USB_List_Devices failed (result = 5, ", 0), 0u) << err;

  // A null path and a null buffer are each refused, with the function's name in the text.
  EXPECT_EQ(LL_EnumDeviceInstancesSerial(296, nullptr, 1, &list, err), 0);
  EXPECT_STREQ(err, "invalid null parameter was supplied to LL_EnumDeviceInstancesSerial");
  EXPECT_EQ(QAV_DLL_ReadDriverPackageDataFile(kPath, 2, nullptr, err), 0);
  EXPECT_STREQ(err, "invalid null parameter was supplied to QAV_DLL_ReadDriverPackageDataFile");
}

}  // namespace
