// The device instance list: its byte layout (the one the shared 1553 block
// carries) and the start and append steps every enumeration shares.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "instances.h"

namespace {

// Reads a 32-bit field in native byte order at any byte offset; memcpy lets the offset be
// unaligned without reinterpreting the pointer.
uint32_t u32At(const void *base, size_t offset) {
  uint32_t value;
  memcpy(&value, static_cast<const uint8_t *>(base) + offset, 4);
  return value;
}

TEST(DeviceInstanceList, FieldsLieAtTheirWireOffsets) {
  static qav::DeviceInstanceList list;
  // Every byte starts as 0xEE, so any byte that the start and append steps leave unwritten would
  // show up in the checks below instead of reading as zero.
  memset(&list, 0xEE, sizeof list);
  qav::beginInstanceList(&list, "PCI\\VEN_1B7D&DEV_0200", 5);
  qav::DeviceInstance *first = qav::nextInstance(&list);
  ASSERT_NE(first, nullptr);
  strcpy(first->name, "windriver@ven_id=0x1b7d,dev_id=0x200,instance=0");
  first->bus = 3;
  first->dev = -1;
  first->func = 7;
  first->resolved_type = 0x55;
  // nextInstance does not raise count. The caller raises it after filling the entry, and the
  // thirty-two-entry test relies on this too.
  list.count = 1;

  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&list);
  EXPECT_STREQ(reinterpret_cast<const char *>(bytes), "PCI\\VEN_1B7D&DEV_0200");
  EXPECT_EQ(u32At(bytes, 64), 5u);
  EXPECT_EQ(u32At(bytes, 68), 1u);
  EXPECT_STREQ(reinterpret_cast<const char *>(bytes + 72), "windriver@ven_id=0x1b7d,dev_id=0x200,instance=0");
  EXPECT_EQ(bytes[72 + 255], 0);   // the rest of the name is zero, not left over
  EXPECT_EQ(u32At(bytes, 72 + 256), 3u);
  EXPECT_EQ(u32At(bytes, 72 + 260), 0xFFFFFFFFu);
  EXPECT_EQ(u32At(bytes, 72 + 264), 7u);
  // The test never writes this field, so its zero shows that the entry handed out was cleared.
  EXPECT_EQ(u32At(bytes, 72 + 268), 0u);
  EXPECT_EQ(u32At(bytes, 72 + 272), 0x55u);
  // The size is 72 header bytes plus 32 entries of 276 bytes: 72 + 32 * 276 = 8904.
  EXPECT_EQ(sizeof list, 8904u);
}

TEST(DeviceInstanceList, EnumerationStringIsCutTo63Characters) {
  static qav::DeviceInstanceList list;
  // enum_id holds 64 bytes, so each of these lengths keeps exactly 63 characters plus the
  // terminator.
  for (size_t length : {63u, 64u, 200u}) {
    qav::beginInstanceList(&list, std::string(length, 'x').c_str(), 16);
    EXPECT_EQ(std::string(list.enum_id), std::string(63, 'x')) << length;
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.bus_type, 16u);
  }
}

TEST(DeviceInstanceList, HoldsThirtyTwoAndRefusesTheThirtyThird) {
  static qav::DeviceInstanceList list;
  qav::beginInstanceList(&list, "id", 5);
  for (int i = 0; i < 32; ++i) {
    qav::DeviceInstance *entry = qav::nextInstance(&list);
    ASSERT_NE(entry, nullptr) << i;
    entry->bus = i;
    list.count++;
  }
  // With count at 32 the list is full, so the thirty-third request yields null and leaves count as
  // it was.
  EXPECT_EQ(qav::nextInstance(&list), nullptr);
  EXPECT_EQ(list.count, 32u);
  EXPECT_EQ(list.instances[31].bus, 31);
}

}  // namespace
