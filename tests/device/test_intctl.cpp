// The interrupt control structure: initialisation, version mapping, the
// validation that binds registers to the mapped regions and normalises what
// is not in use, and the comparison that names the first difference. The
// structures are built and expected byte by byte from the interface layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fakedevice.h"
#include "intctl.h"

using namespace qavtest;

namespace {

// Layout of the interrupt control structure, version 1.
constexpr size_t kSize = 9384;
// struct_ver is a 32-bit value at 0, and free text at 8 passes through validation untouched.
// add_chk_cnt at 656 follows the 32-byte cap_reg at 624.
constexpr size_t kDeviceId = 520, kChkCapReg = 616, kCapReg = 624, kAddChkCnt = 656;
// Thirty-two status entries of 192 bytes starting at 672 end at 672 + 32 * 192 = 6816, where the
// disable count begins.
constexpr size_t kNumStatus = 664, kStatus = 672, kStatusSize = 192;
// Thirty-two disable entries of 80 bytes starting at 6824 end at 6824 + 32 * 80 = 9384, which is
// the whole structure.
constexpr size_t kNumDisable = 6816, kDisable = 6824, kDisableSize = 80;
// A register description: user base, offset, width, physical and kernel address.
constexpr size_t kUsr = 0, kOff = 8, kLen = 12, kPhy = 16, kKrn = 24;
// A status entry and a disable entry.
constexpr size_t kCapMask = 0, kChkReg = 8, kChkOpt = 40, kChkMask = 48, kClrReg = 64, kClrOpt = 96,
                 kClrMask = 104, kPagReg = 112, kPagVal = 144;
// In both entry kinds the capability mask sits at 0 and the register description at 8. A
// description takes 32 bytes, so a register at 8 ends where the option word at 40 starts.
constexpr size_t kDisReg = 8, kDisOpt = 40, kDisMask = 48;

// Gives the byte offset of a field in status entry i; for example st(1, kChkReg) = 672 + 192 + 8 =
// 872. dis does the same for disable entries.
size_t st(int i, size_t field) { return kStatus + kStatusSize * i + field; }
size_t dis(int i, size_t field) { return kDisable + kDisableSize * i + field; }

// The fake device's mapping: two regions, the second above 2 GB so that its
// base travels sign-extended.
constexpr uint32_t kBase0 = 0x10000000, kSize0 = 0x1000;
// The regions hold 4096 and 256 bytes, and every offset check below is judged against these sizes.
constexpr uint32_t kBase1 = 0x80002000, kSize1 = 0x100;
// A register must quote one of these exact 64-bit bases. A fault row below shows that a
// zero-extended 0x80002000 is refused.
constexpr uint64_t kUsr0 = 0x10000000, kUsr1 = 0xFFFFFFFF80002000ull;
constexpr uint64_t kPhy0 = 0xFEB00000, kPhy1 = 0xFEC00010;
// Region 0's kernel base is zero, so a bound register in region 0 gets a kernel address equal to
// its offset.
constexpr uint64_t kKrn0 = 0, kKrn1 = 0xFFFF800000001000ull;

// A raw version 1 structure of kSize zero bytes, written in native byte order. Tests set and
// expect fields by offset rather than through the structure's declaration.
struct Bytes {
  std::vector<uint8_t> b = std::vector<uint8_t>(kSize, 0);
  void u32(size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
  void u64(size_t at, uint64_t v) { memcpy(&b[at], &v, 8); }
  void reg(size_t at, uint64_t usr, uint32_t off, uint32_t len) {
    u64(at + kUsr, usr);
    u32(at + kOff, off);
    u32(at + kLen, len);
  }
  // What validation adds to a register of region 0 or 1.
  void bound(size_t at, int region) {
    // The offset is read back from the bytes, so reg() must run before bound() or the kernel
    // address comes out wrong.
    uint32_t off;
    memcpy(&off, &b[at + kOff], 4);
    u64(at + kPhy, region ? kPhy1 : kPhy0);
    u64(at + kKrn, (region ? kKrn1 : kKrn0) + off);
  }
  // Copies without the terminator, so a shorter text leaves the tail of what was there; the
  // device_id comparison row depends on this.
  void text(size_t at, const char *s) { memcpy(&b[at], s, strlen(s)); }
};

// One status entry and one disable entry, every mask wider than its register.
Bytes baseStructure() {
  // Version 1 with one status entry and one disable entry. The status register is 4 bytes at
  // offset 4 of region 0, the clear register 2 bytes at offset 8, and the disable register 1 byte
  // at offset 0 of region 1.
  Bytes s;
  s.u32(0, 1);
  s.text(8, "kernel text passes through");
  s.u64(kNumStatus, 1);
  s.reg(st(0, kChkReg), kUsr0, 4, 4);
  s.u64(st(0, kChkOpt), 0x0000000500000001ull);
  s.u64(st(0, kChkMask), 0x1FFFFFFFFull);
  s.u64(st(0, kCapMask), 0x77);
  s.reg(st(0, kClrReg), kUsr0, 8, 2);
  s.u64(st(0, kClrOpt), 0x1);
  s.u64(st(0, kClrMask), 0x1FFFF);
  s.reg(st(0, kPagReg), 0x1234, 99, 3);   // not in use: zeroed
  s.u64(st(0, kPagVal), 0x55);
  s.u64(kNumDisable, 1);
  s.reg(dis(0, kDisReg), kUsr1, 0, 1);
  s.u64(dis(0, kDisOpt), 0x2);
  s.u64(dis(0, kDisMask), 0x1FF);
  s.u64(dis(0, kCapMask), 0x88);
  return s;
}

// The base structure as validation leaves it.
Bytes normalisedBase() {
  // Validation stamps the device id and binds each register in use. It cuts each mask to its
  // register's width: 0x1FFFFFFFF to 0xFFFFFFFF for 4 bytes, 0x1FFFF to 0xFFFF for 2, 0x1FF to
  // 0xFF for 1. It zeroes the capability masks because chk_cap_reg is 0.
  Bytes s = baseStructure();
  s.text(kDeviceId, "qav_fake_dev7");
  s.bound(st(0, kChkReg), 0);
  s.u64(st(0, kChkMask), 0xFFFFFFFF);
  s.u64(st(0, kCapMask), 0);
  s.bound(st(0, kClrReg), 0);
  s.u64(st(0, kClrMask), 0xFFFF);
  // These 40 bytes clear the 32-byte paging register and the paging value after it, because
  // clr_reg_opt 0x1 lacks the 0x10 paging bit.
  memset(&s.b[st(0, kPagReg)], 0, 40);
  s.bound(dis(0, kDisReg), 1);
  s.u64(dis(0, kDisMask), 0xFF);
  s.u64(dis(0, kCapMask), 0);
  return s;
}

class IntControl : public ::testing::Test {
 protected:
  CFakeDriver device;
  void SetUp() override {
    // Records a mapping that is held now: two regions with their user, physical and kernel bases,
    // against which validation binds registers.
    device.mem_mapped = 1;
    device.dev_mem.num_regions = 2;
    device.dev_mem.user_addr[0] = kBase0;
    device.dev_mem.size[0] = kSize0;
    device.dev_mem.user_addr[1] = kBase1;
    device.dev_mem.size[1] = kSize1;
    device.rgn_phy_addr[0] = kPhy0;
    device.rgn_phy_addr[1] = kPhy1;
    device.rgn_krn_addr[0] = kKrn0;
    device.rgn_krn_addr[1] = kKrn1;
  }
  // As the hook does it: the caller's bytes are copied, then the copy is
  // validated. Returns the error text ("" on success) and the copy.
  std::string validate(const Bytes &caller, Bytes *copy) {
    // Kept to confirm that mapping and validation work on a copy and leave the caller's bytes
    // unchanged.
    Bytes before = caller;
    QAV_INT_CONTROL ctl;
    char err[512] = "";
    int rc = qav::mapIntControlToLatest(caller.b.data(), &ctl, err);
    // Validation runs only when mapping returned non-zero. A mapping failure reports its own text.
    if (rc) rc = device.ValidateIntControl(&ctl, err);
    EXPECT_EQ(caller.b, before.b) << "the caller's structure must stay as it was";
    memcpy(copy->b.data(), &ctl, kSize);
    // A return of 1 must coincide with empty error text, and any other return must come with a
    // message.
    EXPECT_EQ(rc == 1, err[0] == '\0') << err;
    return err;
  }
};

// The refusal of a region address, printed as wide as the build's pointers.
std::string badAddr(uintptr_t address) {
  // The address is zero-padded to twice the pointer size in hex digits. For example, 0x10000010
  // prints as 0x0000000010000010 on a 64-bit build.
  char text[160];
  snprintf(text, sizeof text,
           "failed to validate rgn_usr_addr - the supplied address 0x%0*llX is not a valid device memory region "
           "base user address",
           static_cast<int>(2 * sizeof(void *)), static_cast<unsigned long long>(address));
  return text;
}
const std::string kBadAddr10 = badAddr(0x10000010);

// Nests a register error inside its status entry error the way validation reports it:
// status_reg[i], then the register name, then the inner text.
std::string inStatus(int i, const std::string &reg, const std::string &inner) {
  return "failed to validate status_reg[" + std::to_string(i) + "] contents (details: failed to validate " +
         reg + " contents (details: " + inner + "))";
}

TEST_F(IntControl, ValidationBindsRegistersAndNormalisesTheCopy) {
  struct Row {
    const char *what;
    std::function<void(Bytes &)> change;   // applied to the caller's structure
    std::function<void(Bytes &)> expect;   // applied to normalisedBase()
  };
  // Each row starts from baseStructure on the caller side and from normalisedBase on the expected
  // side, so a row states only its own changes.
  const Row rows[] = {
      {"base", [](Bytes &) {}, [](Bytes &) {}},
      {"chk_reg_opt 0 signals every interrupt", [](Bytes &s) { s.u64(st(0, kChkOpt), 0); },
       [](Bytes &s) { s.u64(st(0, kChkOpt), 0xFFFFFFFF00000000ull); }},
      {"clear through the status register",
       [](Bytes &s) { s.u64(st(0, kClrOpt), 0x9); },
       [](Bytes &s) {
         // Adding 0x8 to 0x1 clears through the status register. The 32-byte clr_reg becomes a
         // copy of the bound chk_reg, and clr_reg_mask 0x1FFFF is kept rather than cut to two
         // bytes.
         s.u64(st(0, kClrOpt), 0x9);
         memcpy(&s.b[st(0, kClrReg)], &s.b[st(0, kChkReg)], 32);
         s.u64(st(0, kClrMask), 0x1FFFF);
       }},
      {"nothing cleared: clr_reg not looked at",
       [](Bytes &s) {
         s.u64(st(0, kClrOpt), 0x4);
         s.reg(st(0, kClrReg), 0x4321, 7, 3);
       },
       [](Bytes &s) {
         s.u64(st(0, kClrOpt), 0x4);
         // With 0x4 nothing is cleared. clr_reg keeps the caller's base and offset, and even width
         // 3, but stays unbound with zero physical and kernel addresses. Its mask is zeroed.
         memset(&s.b[st(0, kClrReg)], 0, 32);
         s.reg(st(0, kClrReg), 0x4321, 7, 3);
         s.u64(st(0, kClrMask), 0);
       }},
      {"paging register in use",
       [](Bytes &s) {
         s.u64(st(0, kClrOpt), 0x12);
         // The 0x10 bit puts the paging register in use. At offset 0xFE of the 256-byte region 1,
         // its two bytes end exactly at the region's end.
         s.reg(st(0, kPagReg), kUsr1, 0xFE, 2);
         s.u64(st(0, kPagVal), 0x12345);
       },
       [](Bytes &s) {
         s.u64(st(0, kClrOpt), 0x12);
         s.reg(st(0, kPagReg), kUsr1, 0xFE, 2);
         s.bound(st(0, kPagReg), 1);
         // The paging value is cut to the 2-byte width, so 0x12345 becomes 0x2345.
         s.u64(st(0, kPagVal), 0x2345);
       }},
      {"capability register cuts the entry masks",
       [](Bytes &s) {
         s.u64(kChkCapReg, 1);
         s.reg(kCapReg, kUsr0, 0xFFC, 1);   // ends exactly at the region's end
         s.u64(st(0, kCapMask), 0x1F3);
         s.u64(dis(0, kCapMask), 0x100);
       },
       [](Bytes &s) {
         s.u64(kChkCapReg, 1);
         s.reg(kCapReg, kUsr0, 0xFFC, 1);
         s.bound(kCapReg, 0);
         // Both masks are cut to the 1-byte capability register. 0x1F3 keeps 0xF3, and 0x100 has
         // no bit inside it, so it becomes 0.
         s.u64(st(0, kCapMask), 0xF3);
         s.u64(dis(0, kCapMask), 0);
       }},
      {"no disable entries: entry 0 untouched",
       [](Bytes &s) {
         s.u64(kNumDisable, 0);
         s.u64(dis(0, kDisOpt), 0x7);
       },
       [](Bytes &s) {
         s.u64(kNumDisable, 0);
         // With no disable entries, entry 0 keeps the caller's bytes exactly, including its wide
         // mask and the option 0x7, because it is neither checked nor normalised.
         memcpy(&s.b[dis(0, 0)], &baseStructure().b[dis(0, 0)], kDisableSize);
         s.u64(dis(0, kDisOpt), 0x7);
       }},
      {"a one-byte status register", [](Bytes &s) { s.reg(st(0, kChkReg), kUsr1, 0xFF, 1); },
       [](Bytes &s) {
         s.reg(st(0, kChkReg), kUsr1, 0xFF, 1);
         s.bound(st(0, kChkReg), 1);
         // Offset 0xFF is the last byte of the 256-byte region 1, and the mask is cut to that one
         // byte.
         s.u64(st(0, kChkMask), 0xFF);
       }},
  };
  for (const Row &row : rows) {
    Bytes caller = baseStructure();
    row.change(caller);
    Bytes expected = normalisedBase();
    row.expect(expected);
    Bytes copy;
    EXPECT_EQ(validate(caller, &copy), "") << row.what;
    // Reports only the first differing byte, so a failure points at a single field instead of
    // dumping both buffers.
    for (size_t i = 0; i < kSize; ++i)
      if (copy.b[i] != expected.b[i]) {
        ADD_FAILURE() << row.what << ": first difference at byte " << i;
        break;
      }
  }
}

TEST_F(IntControl, ValidationNamesTheFirstFault) {
  // The offset check compares offset plus width with the region size. 0xFFD + 4 = 4097 exceeds
  // 4096, and 0xFFFFFFFE is refused too instead of wrapping around in 32 bits.
  struct Row {
    std::function<void(Bytes &)> change;
    // num_status_reg is checked as a full 64-bit value, so 0x100000001 fails even though its low
    // half is 1. num_disable_reg may be 0 but not above 32.
    std::string text;
  };
  // clr_reg_opt must carry exactly one of 0x1, 0x2 and 0x4, and 0x3 carries two. 0x21 and
  // 0x100000001 get the shorter message for their extra bits. A disable option needs 0x1 or 0x2
  // alone.
  const Row rows[] = {
      {[](Bytes &s) { s.u64(kNumStatus, 0); },
       "invalid num_status_reg value '0x0' - minimum value is 0x1 and maximum value is 0x20"},
      {[](Bytes &s) { s.u64(kNumStatus, 33); },
       "invalid num_status_reg value '0x21' - minimum value is 0x1 and maximum value is 0x20"},
      {[](Bytes &s) { s.u64(kNumStatus, 0x100000001ull); },
       "invalid num_status_reg value '0x100000001' - minimum value is 0x1 and maximum value is 0x20"},
      {[](Bytes &s) { s.u64(kNumDisable, 33); }, "invalid num_disable_reg value 0x21 - maximum value is 0x20"},
      {[](Bytes &s) { s.u64(st(0, kChkReg + kUsr), kUsr0 + 0x10); }, inStatus(0, "chk_reg", kBadAddr10)},
      {[](Bytes &s) { s.u64(st(0, kChkReg + kUsr), kBase1); },   // not sign-extended
       inStatus(0, "chk_reg", badAddr(0x80002000))},
      {[](Bytes &s) { s.u32(st(0, kChkReg + kLen), 3); },
       inStatus(0, "chk_reg", "failed to validate len_bytes - value must be 1, 2, 4, or 8")},
      {[](Bytes &s) { s.u32(st(0, kChkReg + kLen), 16); },
       inStatus(0, "chk_reg", "failed to validate len_bytes - value must be 1, 2, 4, or 8")},
      {[](Bytes &s) { s.u32(st(0, kChkReg + kOff), 0xFFD); },
       inStatus(0, "chk_reg",
                "failed to validate offset_bytes - offset_bytes (4093) is invalid given that the register "
                "length is 4 byte(s) and the region size is 4096 bytes")},
      {[](Bytes &s) { s.u32(st(0, kChkReg + kOff), 0xFFFFFFFE); },
       inStatus(0, "chk_reg",
                "failed to validate offset_bytes - offset_bytes (4294967294) is invalid given that the "
                "register length is 4 byte(s) and the region size is 4096 bytes")},
      {[](Bytes &s) { s.u64(st(0, kChkOpt), 2); },
       "failed to validate status_reg[0] contents (details: invalid chk_reg_opt value 0x2)"},
      {[](Bytes &s) { s.u64(st(0, kChkOpt), 0x100000000ull); },
       "failed to validate status_reg[0] contents (details: invalid chk_reg_opt value 0x100000000)"},
      {[](Bytes &s) { s.u64(st(0, kClrOpt), 0x3); },
       "failed to validate status_reg[0] contents (details: invalid clr_reg_opt value 0x0000000000000003 - "
       "exactly one of the following flags must be set: QAV_CRO_AND, QAV_CRO_SET, or QAV_CRO_NONE)"},
      {[](Bytes &s) { s.u64(st(0, kClrOpt), 0x21); },
       "failed to validate status_reg[0] contents (details: invalid clr_reg_opt value 0x0000000000000021)"},
      {[](Bytes &s) { s.u64(st(0, kClrOpt), 0x100000001ull); },
       "failed to validate status_reg[0] contents (details: invalid clr_reg_opt value 0x0000000100000001)"},
      {[](Bytes &s) { s.u32(st(0, kClrReg + kOff), 0xFFF); },
       inStatus(0, "clr_reg",
                "failed to validate offset_bytes - offset_bytes (4095) is invalid given that the register "
                "length is 2 byte(s) and the region size is 4096 bytes")},
      {[](Bytes &s) { s.u64(st(0, kClrOpt), 0x11); }, inStatus(0, "pag_reg", badAddr(0x1234))},
      {[](Bytes &s) {
         // The second status entry is a copy of the first with width 0. The message names index 1,
         // so entry 0 was checked and passed first.
         s.u64(kNumStatus, 2);
         memcpy(&s.b[st(1, 0)], &s.b[st(0, 0)], kStatusSize);
         s.u32(st(1, kChkReg + kLen), 0);
       },
       inStatus(1, "chk_reg", "failed to validate len_bytes - value must be 1, 2, 4, or 8")},
      {[](Bytes &s) { s.u64(dis(0, kDisOpt), 0x4); },
       "failed to validate disable_reg[0] contents (details: invalid dis_reg_opt value 0x0000000000000004 - "
       "exactly one of the following flags must be set: QAV_DRO_AND or QAV_DRO_SET)"},
      {[](Bytes &s) { s.u64(dis(0, kDisOpt), 0x5); },
       "failed to validate disable_reg[0] contents (details: invalid dis_reg_opt value 0x0000000000000005)"},
      {[](Bytes &s) { s.u32(dis(0, kDisReg + kOff), 0x100); },
       "failed to validate disable_reg[0] contents (details: failed to validate dis_reg contents (details: "
       "failed to validate offset_bytes - offset_bytes (256) is invalid given that the register length is 1 "
       "byte(s) and the region size is 256 bytes))"},
      {[](Bytes &s) {
         s.u64(kChkCapReg, 1);
         // With chk_cap_reg set, cap_reg is validated like any other register, and its error is
         // wrapped in the cap_reg contents text.
         s.reg(kCapReg, kUsr0 + 0x10, 0, 4);
       },
       std::string("failed to validate cap_reg contents (details: ") + kBadAddr10 + ")"},
  };
  for (const Row &row : rows) {
    Bytes caller = baseStructure();
    row.change(caller);
    Bytes copy;
    EXPECT_EQ(validate(caller, &copy), row.text);
  }
}

TEST_F(IntControl, RegistersNeedAMappingThatIsHeldNow) {
  device.mem_mapped = 0;   // the regions are still recorded from an earlier mapping
  Bytes copy;
  // Even region 0's exact base is refused while mem_mapped is 0.
  EXPECT_EQ(validate(baseStructure(), &copy),
            inStatus(0, "chk_reg", badAddr(0x10000000)));
}

TEST_F(IntControl, ThirtyTwoStatusEntriesAreAccepted) {
  Bytes caller = baseStructure();
  caller.u64(kNumStatus, 32);
  // Fills all 32 status entries and all 32 disable entries, up to the structure's last byte, with
  // the base entries' values.
  for (int i = 1; i < 32; ++i) memcpy(&caller.b[st(i, 0)], &caller.b[st(0, 0)], kStatusSize);
  caller.u64(kNumDisable, 32);
  for (int i = 1; i < 32; ++i) memcpy(&caller.b[dis(i, 0)], &caller.b[dis(0, 0)], kDisableSize);
  Bytes copy;
  EXPECT_EQ(validate(caller, &copy), "");
}

// The expected texts fix each format. struct_ver, offsets and widths print in decimal; counts,
// paging values and disable-entry values in short hex; chk and clr options and masks and physical
// addresses as 16 hex digits.
TEST_F(IntControl, ComparisonNamesTheFirstDifferenceExistingFirst) {
  struct Row {
    std::function<void(Bytes &)> change;   // applied to the newcomer only
    std::string text;                      // "" = equal
  };
  // Differences inside a status entry are nested in this text, the same way validation nests its
  // errors.
  auto status = [](const std::string &inner) { return "status_reg[0] contents do not match (details: " + inner + ")"; };
  // "qav_other" is written without a terminator over "qav_fake_dev7". Its nine characters replace
  // "qav_fake_" and leave "qav_otherdev7", and the existing value is printed before the new one.
  const Row rows[] = {
      {[](Bytes &) {}, ""},
      {[](Bytes &s) { s.u64(st(0, kChkReg + kUsr), 0x20000000); }, ""},   // each process maps elsewhere
      {[](Bytes &s) { s.u32(0, 2); }, "struct_ver values do not match (existing: 1, new: 2)"},
      {[](Bytes &s) { s.text(kDeviceId, "qav_other"); },
       "device_id values do not match (existing: qav_fake_dev7, new: qav_otherdev7)"},
      {[](Bytes &s) { s.u64(kChkCapReg, 1); },
       "chk_cap_reg values do not match (existing: 0x0, new: 0x1)"},
      {[](Bytes &s) { s.u64(kAddChkCnt, 0x10); }, "add_chk_cnt values do not match (existing: 0x0, new: 0x10)"},
      {[](Bytes &s) { s.u64(kNumStatus, 2); }, "num_status_reg values do not match (existing: 0x1, new: 0x2)"},
      {[](Bytes &s) { s.u64(kNumDisable, 0); }, "num_disable_reg values do not match (existing: 0x1, new: 0x0)"},
      {[](Bytes &s) { s.u64(st(0, kCapMask), 5); }, ""},   // without the capability register
      {[](Bytes &s) { s.u32(st(0, kChkReg + kOff), 8); },
       status("chk_reg contents do not match (details: offset_bytes values do not match (existing: 4, new: 8))")},
      {[](Bytes &s) { s.u32(st(0, kChkReg + kLen), 2); },
       status("chk_reg contents do not match (details: len_bytes values do not match (existing: 4, new: 2))")},
      {[](Bytes &s) { s.u64(st(0, kChkReg + kPhy), 0xFEB01000); },
       status("chk_reg contents do not match (details: rgn_phy_addr values do not match (existing: "
              "0x00000000feb00000, new: 0x00000000feb01000))")},
      {[](Bytes &s) { s.u64(st(0, kChkOpt), 1); },
       status("chk_reg_opt values do not match (existing: 0x0000000500000001, new: 0x0000000000000001)")},
      {[](Bytes &s) { s.u64(st(0, kChkMask), 0xF0); },
       status("chk_reg_mask values do not match (existing: 0x00000000ffffffff, new: 0x00000000000000f0)")},
      {[](Bytes &s) { s.u64(st(0, kClrOpt), 2); },
       status("clr_reg_opt values do not match (existing: 0x0000000000000001, new: 0x0000000000000002)")},
      {[](Bytes &s) { s.u32(st(0, kClrReg + kOff), 10); },
       status("clr_reg contents do not match (details: offset_bytes values do not match (existing: 8, new: 10))")},
      {[](Bytes &s) { s.u64(st(0, kClrMask), 1); },
       status("clr_reg_mask values do not match (existing: 0x000000000000ffff, new: 0x0000000000000001)")},
      {[](Bytes &s) { s.u32(st(0, kPagReg + kLen), 1); },
       status("pag_reg contents do not match (details: len_bytes values do not match (existing: 0, new: 1))")},
      {[](Bytes &s) { s.u64(st(0, kPagVal), 3); }, status("pag_reg_val values do not match (existing: 0x0, new: 0x3)")},
      {[](Bytes &s) { s.u32(dis(0, kDisReg + kOff), 1); },
       "disable_reg[0] contents do not match (details: dis_reg contents do not match (details: offset_bytes "
       "values do not match (existing: 0, new: 1)))"},
      {[](Bytes &s) { s.u64(dis(0, kDisOpt), 1); },
       "disable_reg[0] contents do not match (details: dis_reg_opt values do not match (existing: 0x2, new: 0x1))"},
      {[](Bytes &s) { s.u64(dis(0, kDisMask), 0x7F); },
       "disable_reg[0] contents do not match (details: dis_reg_mask values do not match (existing: 0xff, new: 0x7f))"},
  };
  for (const Row &row : rows) {
    Bytes existing = normalisedBase();
    // Both sides are normalised, so the zeroed paging register compares with width 0 on the
    // existing side.
    Bytes added = normalisedBase();
    row.change(added);
    QAV_INT_CONTROL a, b;
    memcpy(&a, existing.b.data(), kSize);
    memcpy(&b, added.b.data(), kSize);
    char err[512] = "";
    // Returns 1 only when nothing differs; otherwise err names the first difference found.
    int rc = device.CompareIntControl(&a, &b, err);
    EXPECT_EQ(rc == 1, row.text.empty()) << row.text;
    EXPECT_EQ(std::string(err), row.text);
  }
}

TEST_F(IntControl, CapabilityMasksAndRegisterAreComparedOnlyWhenInUse) {
  // With chk_cap_reg on, cap_reg and both capability masks take part in the comparison. A mask
  // change without it went unnoticed in the previous test.
  Bytes existing = normalisedBase();
  existing.u64(kChkCapReg, 1);
  existing.reg(kCapReg, kUsr0, 0, 2);
  existing.u64(st(0, kCapMask), 0x3);
  existing.u64(dis(0, kCapMask), 0x3);
  struct Row {
    std::function<void(Bytes &)> change;
    std::string text;
  };
  const Row rows[] = {
      {[](Bytes &s) { s.u32(kCapReg + kOff, 2); },
       "cap_reg contents do not match (details: offset_bytes values do not match (existing: 0, new: 2))"},
      {[](Bytes &s) { s.u64(st(0, kCapMask), 0x1); },
       "status_reg[0] contents do not match (details: cap_reg_mask values do not match (existing: 0x3, new: 0x1))"},
      {[](Bytes &s) { s.u64(dis(0, kCapMask), 0x2); },
       "disable_reg[0] contents do not match (details: cap_reg_mask values do not match (existing: 0x3, new: 0x2))"},
  };
  for (const Row &row : rows) {
    Bytes added = existing;
    row.change(added);
    QAV_INT_CONTROL a, b;
    memcpy(&a, existing.b.data(), kSize);
    memcpy(&b, added.b.data(), kSize);
    char err[512] = "";
    EXPECT_EQ(device.CompareIntControl(&a, &b, err), 0);
    EXPECT_EQ(std::string(err), row.text);
  }
}

TEST_F(IntControl, InitialisationZeroesAndStampsOnlyVersionOneOfItsSize) {
  struct Row {
    uint32_t ver;
    uint32_t size;
    std::string text;
  };
  // 0xFFFFFFFF is printed as '-1', so the version is formatted as signed. A size one short of 9384
  // is refused even for version 1.
  const Row rows[] = {
      {1, 9384, ""},
      {2, 9384, "unknown or invalid interrupt control structure version constant '2'"},
      {0xFFFFFFFF, 9384, "unknown or invalid interrupt control structure version constant '-1'"},
      {1, 9383, "invalid size supplied for interrupt control structure version '1' (expected: 9384, actual: 9383)"},
  };
  for (const Row &row : rows) {
    // The eight 0xAB bytes past kSize show that initialisation writes nothing beyond the
    // structure, and writes nothing at all when it refuses.
    std::vector<uint8_t> buf(kSize + 8, 0xAB);
    char err[512] = "";
    int rc = device.InitIntControl(row.ver, row.size, reinterpret_cast<QAV_INT_CONTROL *>(buf.data()), err);
    EXPECT_EQ(std::string(err), row.text);
    std::vector<uint8_t> expected(kSize + 8, 0xAB);
    if (row.text.empty()) {
      EXPECT_EQ(rc, 1);
      memset(expected.data(), 0, kSize);
      // Apart from byte 0 set to 1, the whole structure is zeroed on success.
      expected[0] = 1;
    }
    EXPECT_EQ(buf, expected) << row.ver << " " << row.size;
  }
}

TEST(IntControlVersions, OnlyVersionOneIsMappedEitherWay) {
  Bytes src = baseStructure();
  QAV_INT_CONTROL dst;
  char err[512] = "";
  // For version 1, mapping to the latest layout copies the bytes unchanged, and mapping back to
  // version 1 reproduces the source exactly.
  EXPECT_EQ(qav::mapIntControlToLatest(src.b.data(), &dst, err), 1);
  EXPECT_EQ(memcmp(&dst, src.b.data(), kSize), 0);
  std::vector<uint8_t> out(kSize);
  EXPECT_EQ(qav::mapIntControlToVersion(&dst, 1, out.data(), err), 1);
  EXPECT_EQ(out, src.b);

  // Version 2 is refused as a source and 0 as a destination, each with its own message.
  src.u32(0, 2);
  EXPECT_EQ(qav::mapIntControlToLatest(src.b.data(), &dst, err), 0);
  EXPECT_STREQ(err, "unknown or invalid interrupt control structure source version 2");
  EXPECT_EQ(qav::mapIntControlToVersion(&dst, 0, out.data(), err), 0);
  EXPECT_STREQ(err, "unknown or invalid interrupt control structure destination version 0");
}

}  // namespace
