// The interrupt control structure: initialisation, version mapping, the
// validation that binds each register to a mapped region and normalises the
// fields not in use, and the comparison with an installed handler's copy.
#include "intctl.h"

#include <cstring>

#include "device.h"
#include "text.h"

namespace qav {

namespace {

// Every bit clr_reg_opt may carry; ValidateStatusReg rejects a value with any bit outside this
// set.
constexpr uint64_t kClearKnownBits = QAV_CRO_AND | QAV_CRO_SET | QAV_CRO_NONE | QAV_CRO_USE_CHK_REG |
                                     QAV_CRO_PAG_REG;
// The only bits dis_reg_opt may carry, and ValidateDisableReg requires exactly one of the two.
constexpr uint64_t kDisableKnownBits = QAV_DRO_AND | QAV_DRO_SET;

// Reads the leading 32-bit version word of a structure whose version is not yet known; memcpy
// makes no alignment demand on src.
uint32_t structVersion(const void *src) {
  uint32_t ver = 0;
  memcpy(&ver, src, sizeof ver);
  return ver;
}

}  // namespace

// Only the current version is accepted, so mapping is a plain copy of QAV_INT_CONTROL_SIZE bytes;
// returns 1, or the setErrorText result with err filled.
int mapIntControlToLatest(const void *src, QAV_INT_CONTROL *dst, char *err) {
  const uint32_t ver = structVersion(src);
  if (ver != QAV_INT_CONTROL_VER)
    return setErrorText(err, "unknown or invalid interrupt control structure source version %lu",
                        static_cast<unsigned long>(ver));
  memcpy(dst, src, QAV_INT_CONTROL_SIZE);
  return 1;
}

// The requested destination layout must be the current one, so the structure is copied unchanged.
int mapIntControlToVersion(const QAV_INT_CONTROL *src, uint32_t dst_ver, void *dst, char *err) {
  if (dst_ver != QAV_INT_CONTROL_VER)
    return setErrorText(err, "unknown or invalid interrupt control structure destination version %lu",
                        static_cast<unsigned long>(dst_ver));
  memcpy(dst, src, QAV_INT_CONTROL_SIZE);
  return 1;
}

// The version constant and the size the caller reports must both match the current structure
// before the buffer is zeroed. A zeroed control has chk_cap_reg 0 and both counts 0, so
// ValidateIntControl still rejects it until num_status_reg is set.
int CDriver::InitIntControl(uint32_t int_ctl_ver, uint32_t int_ctl_size, QAV_INT_CONTROL *ctl, char *err) {
  if (int_ctl_ver != QAV_INT_CONTROL_VER)
    return setErrorText(err, "unknown or invalid interrupt control structure version constant '%ld'",
                        static_cast<long>(int_ctl_ver));
  if (int_ctl_size != QAV_INT_CONTROL_SIZE)
    return setErrorText(err,
                        "invalid size supplied for interrupt control structure version '%ld' "
                        "(expected: %ld, actual: %ld)",
                        static_cast<long>(QAV_INT_CONTROL_VER), static_cast<long>(QAV_INT_CONTROL_SIZE),
                        static_cast<long>(int_ctl_size));
  memset(ctl, 0, QAV_INT_CONTROL_SIZE);
  ctl->struct_ver = QAV_INT_CONTROL_VER;
  return 1;
}

// Keeps only the bytes a register of this width holds. For example, value 0x12345 with width 2
// gives 0x2345. Any width other than 1, 2, 4 or 8 yields 0.
uint64_t CDriver::MaskToRegisterWidth(uint64_t value, uint32_t width) {
  switch (width) {
    case 1: return value & 0xFFull;
    case 2: return value & 0xFFFFull;
    case 4: return value & 0xFFFFFFFFull;
    case 8: return value;
    default: return 0;
  }
}

// Searches for the mapped region whose base user address equals rgn_usr_addr, then checks the
// width and that the register fits inside that region. On success it writes the region's physical
// address and the register's kernel address; on any failure those fields are left untouched.
int CDriver::ValidateRegister(RegisterDesc *reg, char *err) {
  // Only a mapping this process holds now can carry registers.
  uint32_t count = mem_mapped ? dev_mem.num_regions : 0;
  // The count is clamped so the search never reads past the kMaxRegions slots of the region
  // arrays.
  if (count > kMaxRegions) count = kMaxRegions;
  uint32_t region = 0;
  while (region < count && widenField32(dev_mem.user_addr[region]) != reg->rgn_usr_addr) ++region;
  // Falling off the end of the search means no region has this base address.
  if (region == count)
    return setErrorText(err,
                        "failed to validate rgn_usr_addr - the supplied address 0x%p is not a valid "
                        "device memory region base user address",
                        reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<uint32_t>(reg->rgn_usr_addr))));
  const uint32_t len = reg->len_bytes;
  if (len != 1 && len != 2 && len != 4 && len != 8)
    return setErrorText(err, "failed to validate len_bytes - value must be 1, 2, 4, or 8");
  const uint32_t size = dev_mem.size[region];
  // The sum is taken in 64 bits so a large offset cannot wrap. For example, in a 0x1000-byte
  // region, offset 0xFFC with len 4 reaches exactly 0x1000 and passes, while offset 0xFFE with len
  // 4 fails.
  if (static_cast<uint64_t>(reg->offset_bytes) + len > size)
    return setErrorText(err,
                        "failed to validate offset_bytes - offset_bytes (%lu) is invalid given that the "
                        "register length is %lu byte(s) and the region size is %lu bytes",
                        static_cast<unsigned long>(reg->offset_bytes), static_cast<unsigned long>(len),
                        static_cast<unsigned long>(size));
  reg->rgn_phy_addr = rgn_phy_addr[region];
  // The kernel address is the region's kernel base plus the offset just checked.
  reg->reg_krn_addr = rgn_krn_addr[region] + reg->offset_bytes;
  return 1;
}

// Validates one status entry and normalises it so two validated copies compare equal: masks are
// cut to register width and unused fields zeroed. Order matters here: QAV_CRO_USE_CHK_REG copies
// chk_reg only after it was validated, so clr_reg inherits the addresses already filled in.
int CDriver::ValidateStatusReg(const QAV_INT_CONTROL *ctl, StatusRegEntry *e, char *err) {
  char inner[kErrorTextSize];
  // Without a capability register the mask is zeroed. Its width comes from ctl->cap_reg, which
  // ValidateIntControl validates before looping over the entries.
  e->cap_reg_mask = ctl->chk_cap_reg ? MaskToRegisterWidth(e->cap_reg_mask, ctl->cap_reg.len_bytes) : 0;
  if (!ValidateRegister(&e->chk_reg, inner))
    return setErrorText(err, "failed to validate chk_reg contents (details: %s)", inner);
  // The accepted values are 0 and any value whose low 32 bits equal 1; the high half is not
  // checked.
  if (e->chk_reg_opt != 0 && (e->chk_reg_opt & 0xFFFFFFFFull) != 1)
    return setErrorText(err, "invalid chk_reg_opt value 0x%I64x", e->chk_reg_opt);
  // A 0 is rewritten to a fixed nonzero value, so a validated entry never holds chk_reg_opt 0.
  if (e->chk_reg_opt == 0) e->chk_reg_opt = 0xFFFFFFFF00000000ull;
  e->chk_reg_mask = MaskToRegisterWidth(e->chk_reg_mask, e->chk_reg.len_bytes);
  const uint64_t opt = e->clr_reg_opt;
  // Isolates the three kind flags; the test then passes only a single one. For example, AND|SET
  // fails, and so does none at all.
  const uint64_t kind = opt & (QAV_CRO_AND | QAV_CRO_SET | QAV_CRO_NONE);
  if (kind != QAV_CRO_AND && kind != QAV_CRO_SET && kind != QAV_CRO_NONE)
    return setErrorText(err,
                        "invalid clr_reg_opt value 0x%016I64x - exactly one of the following flags must "
                        "be set: QAV_CRO_AND, QAV_CRO_SET, or QAV_CRO_NONE",
                        opt);
  // A valid kind is not enough; a bit outside kClearKnownBits is rejected too.
  if (opt & ~kClearKnownBits) return setErrorText(err, "invalid clr_reg_opt value 0x%016I64x", opt);
  // The whole descriptor is copied, offset and width included, so the clear register is the check
  // register.
  if (opt & QAV_CRO_USE_CHK_REG) e->clr_reg = e->chk_reg;
  // With QAV_CRO_NONE the clear register is never bound to a region or checked.
  if (!(opt & QAV_CRO_NONE) && !ValidateRegister(&e->clr_reg, inner))
    return setErrorText(err, "failed to validate clr_reg contents (details: %s)", inner);
  // The mask is kept only when the clear operation writes a value (AND or SET); under NONE it is
  // 0.
  e->clr_reg_mask = (opt & (QAV_CRO_AND | QAV_CRO_SET))
                        ? MaskToRegisterWidth(e->clr_reg_mask, e->clr_reg.len_bytes)
                        : 0;
  // The paging register is optional. When it is absent, its descriptor and value are zeroed, so
  // two such entries compare equal in CompareStatusReg.
  if (opt & QAV_CRO_PAG_REG) {
    if (!ValidateRegister(&e->pag_reg, inner))
      return setErrorText(err, "failed to validate pag_reg contents (details: %s)", inner);
    e->pag_reg_val = MaskToRegisterWidth(e->pag_reg_val, e->pag_reg.len_bytes);
  } else {
    memset(&e->pag_reg, 0, sizeof e->pag_reg);
    e->pag_reg_val = 0;
  }
  return 1;
}

// Works like ValidateStatusReg for a disable entry: the cap mask follows chk_cap_reg, dis_reg is
// bound to a region, exactly one of AND and SET is required with no other bit, and the mask is cut
// to dis_reg's width.
int CDriver::ValidateDisableReg(const QAV_INT_CONTROL *ctl, DisableRegEntry *e, char *err) {
  char inner[kErrorTextSize];
  e->cap_reg_mask = ctl->chk_cap_reg ? MaskToRegisterWidth(e->cap_reg_mask, ctl->cap_reg.len_bytes) : 0;
  if (!ValidateRegister(&e->dis_reg, inner))
    return setErrorText(err, "failed to validate dis_reg contents (details: %s)", inner);
  const uint64_t opt = e->dis_reg_opt;
  const uint64_t kind = opt & kDisableKnownBits;
  if (kind != QAV_DRO_AND && kind != QAV_DRO_SET)
    return setErrorText(err,
                        "invalid dis_reg_opt value 0x%016I64x - exactly one of the following flags must "
                        "be set: QAV_DRO_AND or QAV_DRO_SET",
                        opt);
  if (opt & ~kDisableKnownBits) return setErrorText(err, "invalid dis_reg_opt value 0x%016I64x", opt);
  e->dis_reg_mask = MaskToRegisterWidth(e->dis_reg_mask, e->dis_reg.len_bytes);
  return 1;
}

// Stamps device_id, validates cap_reg when it is used, then validates each status entry and each
// disable entry in order. The first failure returns with the entry's index in the message. At
// least one status register is required; zero disable registers are allowed.
int CDriver::ValidateIntControl(QAV_INT_CONTROL *ctl, char *err) {
  char inner[kErrorTextSize];
  // The whole field is written so that copies made by different processes
  // compare equal byte for byte.
  memset(ctl->device_id, 0, sizeof ctl->device_id);
  // The device's unique_id is copied in, cut to the field size.
  formatText(ctl->device_id, sizeof ctl->device_id, "%s", unique_id);
  if (ctl->chk_cap_reg && !ValidateRegister(&ctl->cap_reg, inner))
    return setErrorText(err, "failed to validate cap_reg contents (details: %s)", inner);
  if (ctl->num_status_reg < 1 || ctl->num_status_reg > QAV_INT_MAX_STATUS_REGS)
    return setErrorText(err,
                        "invalid num_status_reg value '0x%I64x' - minimum value is 0x1 and maximum "
                        "value is 0x%lx",
                        ctl->num_status_reg, static_cast<unsigned long>(QAV_INT_MAX_STATUS_REGS));
  for (uint32_t i = 0; i < ctl->num_status_reg; ++i)
    if (!ValidateStatusReg(ctl, &ctl->status_reg[i], inner))
      return setErrorText(err, "failed to validate status_reg[%lu] contents (details: %s)",
                          static_cast<unsigned long>(i), inner);
  // The upper bound is checked before the loop, so the index stays inside disable_reg.
  if (ctl->num_disable_reg > QAV_INT_MAX_DISABLE_REGS)
    return setErrorText(err, "invalid num_disable_reg value 0x%I64x - maximum value is 0x%lx",
                        ctl->num_disable_reg, static_cast<unsigned long>(QAV_INT_MAX_DISABLE_REGS));
  for (uint32_t i = 0; i < ctl->num_disable_reg; ++i)
    if (!ValidateDisableReg(ctl, &ctl->disable_reg[i], inner))
      return setErrorText(err, "failed to validate disable_reg[%lu] contents (details: %s)",
                          static_cast<unsigned long>(i), inner);
  return 1;
}

// Compares only what must agree across processes: offset, width and physical region address. The
// kernel address is derived from these and is not compared.
int CDriver::CompareRegister(const RegisterDesc *a, const RegisterDesc *b, char *err) {
  // User addresses differ between processes by nature and are not compared.
  if (a->offset_bytes != b->offset_bytes)
    return setErrorText(err, "offset_bytes values do not match (existing: %lu, new: %lu)",
                        static_cast<unsigned long>(a->offset_bytes), static_cast<unsigned long>(b->offset_bytes));
  if (a->len_bytes != b->len_bytes)
    return setErrorText(err, "len_bytes values do not match (existing: %lu, new: %lu)",
                        static_cast<unsigned long>(a->len_bytes), static_cast<unsigned long>(b->len_bytes));
  if (a->rgn_phy_addr != b->rgn_phy_addr)
    return setErrorText(err, "rgn_phy_addr values do not match (existing: 0x%016I64x, new: 0x%016I64x)",
                        a->rgn_phy_addr, b->rgn_phy_addr);
  return 1;
}

// Compares two status entries field by field and reports the first difference, existing value
// first. The cap mask counts only when the existing control uses a capability register. Zeroed
// unused fields in both copies compare equal.
int CDriver::CompareStatusReg(const QAV_INT_CONTROL *existing, const StatusRegEntry *a,
                              const StatusRegEntry *b, char *err) {
  char inner[kErrorTextSize];
  if (existing->chk_cap_reg && a->cap_reg_mask != b->cap_reg_mask)
    return setErrorText(err, "cap_reg_mask values do not match (existing: 0x%I64x, new: 0x%I64x)",
                        a->cap_reg_mask, b->cap_reg_mask);
  if (!CompareRegister(&a->chk_reg, &b->chk_reg, inner))
    return setErrorText(err, "chk_reg contents do not match (details: %s)", inner);
  if (a->chk_reg_opt != b->chk_reg_opt)
    return setErrorText(err, "chk_reg_opt values do not match (existing: 0x%016I64x, new: 0x%016I64x)",
                        a->chk_reg_opt, b->chk_reg_opt);
  if (a->chk_reg_mask != b->chk_reg_mask)
    return setErrorText(err, "chk_reg_mask values do not match (existing: 0x%016I64x, new: 0x%016I64x)",
                        a->chk_reg_mask, b->chk_reg_mask);
  if (a->clr_reg_opt != b->clr_reg_opt)
    return setErrorText(err, "clr_reg_opt values do not match (existing: 0x%016I64x, new: 0x%016I64x)",
                        a->clr_reg_opt, b->clr_reg_opt);
  if (!CompareRegister(&a->clr_reg, &b->clr_reg, inner))
    return setErrorText(err, "clr_reg contents do not match (details: %s)", inner);
  if (a->clr_reg_mask != b->clr_reg_mask)
    return setErrorText(err, "clr_reg_mask values do not match (existing: 0x%016I64x, new: 0x%016I64x)",
                        a->clr_reg_mask, b->clr_reg_mask);
  if (!CompareRegister(&a->pag_reg, &b->pag_reg, inner))
    return setErrorText(err, "pag_reg contents do not match (details: %s)", inner);
  if (a->pag_reg_val != b->pag_reg_val)
    return setErrorText(err, "pag_reg_val values do not match (existing: 0x%I64x, new: 0x%I64x)",
                        a->pag_reg_val, b->pag_reg_val);
  return 1;
}

// The disable-entry counterpart of CompareStatusReg: cap mask under the same condition, then the
// register, its option and its mask.
int CDriver::CompareDisableReg(const QAV_INT_CONTROL *existing, const DisableRegEntry *a,
                               const DisableRegEntry *b, char *err) {
  char inner[kErrorTextSize];
  if (existing->chk_cap_reg && a->cap_reg_mask != b->cap_reg_mask)
    return setErrorText(err, "cap_reg_mask values do not match (existing: 0x%I64x, new: 0x%I64x)",
                        a->cap_reg_mask, b->cap_reg_mask);
  if (!CompareRegister(&a->dis_reg, &b->dis_reg, inner))
    return setErrorText(err, "dis_reg contents do not match (details: %s)", inner);
  if (a->dis_reg_opt != b->dis_reg_opt)
    return setErrorText(err, "dis_reg_opt values do not match (existing: 0x%I64x, new: 0x%I64x)",
                        a->dis_reg_opt, b->dis_reg_opt);
  if (a->dis_reg_mask != b->dis_reg_mask)
    return setErrorText(err, "dis_reg_mask values do not match (existing: 0x%I64x, new: 0x%I64x)",
                        a->dis_reg_mask, b->dis_reg_mask);
  return 1;
}

// Checks a new control against an installed handler's copy and reports the first differing field.
// Fields such as unused registers are compared as stored, so a match depends on both copies having
// been normalised by ValidateIntControl.
int CDriver::CompareIntControl(const QAV_INT_CONTROL *a, const QAV_INT_CONTROL *b, char *err) {
  char inner[kErrorTextSize];
  if (a->struct_ver != b->struct_ver)
    return setErrorText(err, "struct_ver values do not match (existing: %lu, new: %lu)",
                        static_cast<unsigned long>(a->struct_ver), static_cast<unsigned long>(b->struct_ver));
  // memcmp covers the whole field, which is why ValidateIntControl clears device_id before
  // formatting into it.
  if (memcmp(a->device_id, b->device_id, sizeof a->device_id) != 0)
    return setErrorText(err, "device_id values do not match (existing: %.63s, new: %.63s)", a->device_id,
                        b->device_id);
  if (a->chk_cap_reg != b->chk_cap_reg)
    return setErrorText(err, "chk_cap_reg values do not match (existing: 0x%I64x, new: 0x%I64x)",
                        a->chk_cap_reg, b->chk_cap_reg);
  // cap_reg is compared only when it is in use; equal chk_cap_reg was established just above.
  if (a->chk_cap_reg && !CompareRegister(&a->cap_reg, &b->cap_reg, inner))
    return setErrorText(err, "cap_reg contents do not match (details: %s)", inner);
  if (a->add_chk_cnt != b->add_chk_cnt)
    return setErrorText(err, "add_chk_cnt values do not match (existing: 0x%I64x, new: 0x%I64x)",
                        a->add_chk_cnt, b->add_chk_cnt);
  if (a->num_status_reg != b->num_status_reg)
    return setErrorText(err, "num_status_reg values do not match (existing: 0x%I64x, new: 0x%I64x)",
                        a->num_status_reg, b->num_status_reg);
  if (a->num_disable_reg != b->num_disable_reg)
    return setErrorText(err, "num_disable_reg values do not match (existing: 0x%I64x, new: 0x%I64x)",
                        a->num_disable_reg, b->num_disable_reg);
  // Both copies passed validation, so the counts are within the tables.
  for (uint32_t i = 0; i < a->num_status_reg && i < QAV_INT_MAX_STATUS_REGS; ++i)
    if (!CompareStatusReg(a, &a->status_reg[i], &b->status_reg[i], inner))
      return setErrorText(err, "status_reg[%lu] contents do not match (details: %s)",
                          static_cast<unsigned long>(i), inner);
  // Counts already matched, and the table bound keeps the index inside disable_reg.
  for (uint32_t i = 0; i < a->num_disable_reg && i < QAV_INT_MAX_DISABLE_REGS; ++i)
    if (!CompareDisableReg(a, &a->disable_reg[i], &b->disable_reg[i], inner))
      return setErrorText(err, "disable_reg[%lu] contents do not match (details: %s)",
                          static_cast<unsigned long>(i), inner);
  return 1;
}

}  // namespace qav
