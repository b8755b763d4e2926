/*
 * Reads a whole PE file into memory and follows the DOS header to the file header, then the
 * optional header, whose PE32 or PE32+ layout is chosen by its magic, then the section table.
 * Image maps RVAs to file offsets through the sections; reads whose range runs past the end of the
 * bytes give zero-filled values. Exports become name-to-ordinal entries, and imports become
 * function sets per upper-case DLL name.
 */
#include "pefile.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "logfile.h"

namespace qavtest {

namespace {

struct Image {
  std::string bytes;
  std::vector<IMAGE_SECTION_HEADER> sections;

  // File offset of an RVA, or 0 when no section holds it.
  size_t offset(DWORD rva) const {
    for (const IMAGE_SECTION_HEADER &s : sections)
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + std::max(s.Misc.VirtualSize, s.SizeOfRawData))
        return rva - s.VirtualAddress + s.PointerToRawData;
    // 0 can serve as "not found" because the headers, not any section data, occupy file offset 0.
    return 0;
  }
  template <typename T>
  T at(size_t off) const {
    T v{};
    if (off + sizeof v <= bytes.size()) memcpy(&v, bytes.data() + off, sizeof v);
    return v;
  }
  std::string text(DWORD rva) const {
    size_t off = offset(rva);
    if (!off) return "";
    return std::string(bytes.c_str() + off);
  }
};

}  // namespace

PeTables readPeTables(const std::string &path) {
  PeTables t;
  Image img;
  img.bytes = readFileBytes(path);
  // A file under 0x200 bytes returns with ok false and empty tables.
  if (img.bytes.size() < 0x200) return t;
  LONG nt = img.at<IMAGE_DOS_HEADER>(0).e_lfanew;
  // The 4 skips the "PE\0\0" signature that comes before the file header.
  IMAGE_FILE_HEADER fh = img.at<IMAGE_FILE_HEADER>(nt + 4);
  t.machine = fh.Machine;
  t.characteristics = fh.Characteristics;
  size_t opt = nt + 4 + sizeof(IMAGE_FILE_HEADER);
  WORD magic = img.at<WORD>(opt);
  // The magic decides which layout to read, because the data directories sit at different offsets
  // in the two forms.
  t.pe32_plus = magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  IMAGE_DATA_DIRECTORY exp, imp;
  if (t.pe32_plus) {
    auto oh = img.at<IMAGE_OPTIONAL_HEADER64>(opt);
    exp = oh.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    imp = oh.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  } else {
    auto oh = img.at<IMAGE_OPTIONAL_HEADER32>(opt);
    exp = oh.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    imp = oh.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  }
  // The section table follows the optional header, whose size comes from the file header.
  size_t sec = opt + fh.SizeOfOptionalHeader;
  for (int i = 0; i < fh.NumberOfSections; ++i)
    img.sections.push_back(img.at<IMAGE_SECTION_HEADER>(sec + i * sizeof(IMAGE_SECTION_HEADER)));

  if (exp.VirtualAddress) {
    auto ed = img.at<IMAGE_EXPORT_DIRECTORY>(img.offset(exp.VirtualAddress));
    size_t names = img.offset(ed.AddressOfNames), ords = img.offset(ed.AddressOfNameOrdinals);
    for (DWORD i = 0; i < ed.NumberOfNames; ++i)
      t.exports[img.text(img.at<DWORD>(names + 4 * i))] = ed.Base + img.at<WORD>(ords + 2 * i);
  }
  if (imp.VirtualAddress) {
    for (size_t d = img.offset(imp.VirtualAddress);; d += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
      auto id = img.at<IMAGE_IMPORT_DESCRIPTOR>(d);
      // The descriptor list ends at an entry whose Name is zero.
      if (!id.Name) break;
      std::string dll = img.text(id.Name);
      // Upper-cased so that lookups do not depend on how the file spells the DLL name.
      std::transform(dll.begin(), dll.end(), dll.begin(), ::toupper);
      std::set<std::string> &fns = t.imports[dll];
      // Uses the lookup table when it is present, otherwise the address table.
      size_t thunk = img.offset(id.OriginalFirstThunk ? id.OriginalFirstThunk : id.FirstThunk);
      for (;; thunk += t.pe32_plus ? 8 : 4) {
        ULONGLONG v = t.pe32_plus ? img.at<ULONGLONG>(thunk) : img.at<DWORD>(thunk);
        if (!v) break;
        // The top bit marks an import by ordinal, with the ordinal in the low 16 bits.
        bool by_ordinal = t.pe32_plus ? (v >> 63) != 0 : (v >> 31) != 0;
        fns.insert(by_ordinal ? "#" + std::to_string(v & 0xFFFF)
                              : img.text(static_cast<DWORD>(v) + 2));
      }
    }
  }
  t.ok = true;
  return t;
}

}  // namespace qavtest
