// The probe's sections: each makes one library call and shows its result in
// the dialog and in the report.
#include <cstring>

#include "probe_dialog.h"
#include "qav_install.h"
#include "report_text.h"

namespace {

// The lists are large: they live in process-wide storage, filled once.
ProductList productList;
// The issue probe fills this with issue texts separated by line feeds; its size is passed as the
// limit.
char issueText[32768];
// The issue count from the probe; the walk below uses it only while text remains.
int issueCount;
FileList fileList;
RegistryKeyList registryKeyList;
static_assert(sizeof issueText == 32768, "the issue text takes 32768 characters");

// A failure text on one list row: its line breaks become blanks.
fw::String OneLine(const fw::String &text) {
  // Each CR LF pair becomes one blank, so "Failed.\r\n\r\nDetails: x." becomes "Failed.  Details:
  // x." with two blanks.
  fw::String line(text);
  line.Replace("\r\n", " ");
  return line;
}

}  // namespace

void ProbeDialog::ShowInstalledProducts() {
  WriteSectionHead("Installed Products");
  // On failure, the error text with its details stands in the products box.
  if (!QAV_DLL_GetProductListEx(QAV_PRODUCT_LIST_VER, &productList, 1)) {
    ReportError(1, "Failed to obtain list of installed products.");
    m_productsText = m_errorText;
    return;
  }
  if (productList.count == 0) {
    m_productsText = "No installed products were detected.";
    WriteReport("%s\n", m_productsText.c_str());
    return;
  }
  // The loop is bounded by capacity as well as count, so a count above QAV_MAX_PRODUCTS shows only
  // the first QAV_MAX_PRODUCTS records.
  for (int i = 0; i < productList.count && i < QAV_MAX_PRODUCTS; ++i) {
    const ProductRecord &r = productList.records[i];
    fw::String line = probe::ProductLine(r.name, r.version, r.is_hardware, r.device_type_name,
                                         r.has_device_number, r.device_number, r.has_serial,
                                         r.serial);
    // The box gets CR LF line ends for the edit control, while the report gets plain line feeds.
    m_productsText += line;
    m_productsText += "\r\n";
    WriteReport("%s\n", line.c_str());
  }
}

void ProbeDialog::ShowInstallationIssues() {
  WriteSectionHead("Installation Issues");
  // On failure the label keeps its generic text, and the box shows the error.
  if (!QAV_DLL_RunErrorProbe(issueText, sizeof issueText, &issueCount)) {
    ReportError(1, "Failed to obtain list of installation issues.");
    m_issuesText = m_errorText;
    return;
  }
  if (issueCount == 0) {
    m_issuesText = "No installation issues were detected.";
    WriteReport("%s\n", m_issuesText.c_str());
    return;
  }
  // Every issue ends with a line feed; the walk stops early should one not.
  const char *position = issueText;
  // Issues are numbered from 1. The loop ends at the terminator even if issueCount promises more.
  for (long k = 1; k <= issueCount && *position; ++k) {
    const char *end = strchr(position, '\n');
    // A last issue without a line feed takes the rest of the text.
    const size_t length = end ? static_cast<size_t>(end - position) : strlen(position);
    fw::String line;
    // An issue line reads like "3:  text", with two blanks after the colon.
    line.Format("%ld:  %s", k, fw::String(position, length).c_str());
    m_issuesText += line;
    m_issuesText += "\r\n";
    fw::StringList wrapped;
    // Only the report copy is wrapped at 80 columns, and continuation lines get no indent; the box
    // keeps each issue on one line.
    probe::WrapText(line, wrapped, 80);
    for (const fw::String &piece : wrapped) WriteReport("%s\n", piece.c_str());
    // The step moves past the line feed; without one, position lands on the terminator and the
    // walk ends.
    position = end ? end + 1 : position + length;
  }
  // One issue gives "Detected 1 installation issue:"; three give "Detected 3 installation
  // issues:".
  m_issuesLabel.Format("Detected %ld installation %s:", static_cast<long>(issueCount),
                       issueCount == 1 ? "issue" : "issues");
}

void ProbeDialog::ShowDetectedFiles() {
  WriteSectionHead("Detected Files");
  // If the columns fail, the section ends before the library call: the list stays empty and the
  // report gets only the error.
  if (m_filesList.InsertColumn(0, "Name", LVCFMT_LEFT, 478) < 0 ||
      m_filesList.InsertColumn(1, "Version", LVCFMT_LEFT, 56) < 0 ||
      m_filesList.InsertColumn(2, "Modified", LVCFMT_LEFT, 120) < 0) {
    ReportError(0, "Failed to set up file list control columns.");
    return;
  }
  if (!QAV_DLL_GetFileListEx(2, &fileList)) {
    ReportError(1, "Failed to obtain list of detected files.");
    // On failure, the error fills one list row with its line breaks flattened.
    m_filesList.InsertItem(0, OneLine(m_errorText));
    return;
  }
  if (fileList.count == 0) {
    const char *empty = "No related files were detected.";
    m_filesList.InsertItem(0, empty);
    WriteReport("%s\n", empty);
    return;
  }
  // As with products, rows stop at the list's capacity even if the count is larger.
  for (int i = 0; i < fileList.count && i < QAV_FILE_LIST_CAPACITY; ++i) {
    const FileRecord &r = fileList.records[i];
    // Each row is inserted first and then gets its second and third columns. The first failing row
    // ends the section, leaving earlier rows and the generic label in place.
    if (m_filesList.InsertItem(i, r.name) < 0 || !m_filesList.SetItemText(i, 1, r.version) ||
        !m_filesList.SetItemText(i, 2, r.modified)) {
      ReportError(0, "Failed to insert file list item.");
      return;
    }
    // The report numbers rows from 1 and separates fields with two blanks.
    WriteReport("%ld:  %s  %s  %s\n", static_cast<long>(i + 1), r.name, r.version, r.modified);
  }
  // The label is reached only when every row went in, and it shows fileList.count.
  m_filesLabel.Format("Detected %ld related files:", static_cast<long>(fileList.count));
}

void ProbeDialog::ShowDetectedRegistryKeys() {
  WriteSectionHead("Detected Registry Keys");
  if (m_keysList.InsertColumn(0, "Name", LVCFMT_LEFT, 423) < 0 ||
      m_keysList.InsertColumn(1, "Data Type", LVCFMT_LEFT, 65) < 0 ||
      m_keysList.InsertColumn(2, "Value", LVCFMT_LEFT, 166) < 0) {
    ReportError(0, "Failed to set up key list control columns.");
    return;
  }
  if (!QAV_DLL_GetRegistryKeyListEx(1, &registryKeyList)) {
    ReportError(1, "Failed to obtain list of detected registry keys.");
    m_keysList.InsertItem(0, OneLine(m_errorText));
    return;
  }
  if (registryKeyList.count == 0) {
    const char *empty = "No related registry keys were detected.";
    m_keysList.InsertItem(0, empty);
    WriteReport("%s\n", empty);
    return;
  }
  for (int i = 0; i < registryKeyList.count && i < QAV_REGKEY_LIST_CAPACITY; ++i) {
    const RegistryKeyRecord &r = registryKeyList.records[i];
    // Copies: the record is byte-packed.
    fw::String name(r.name, strnlen(r.name, sizeof r.name));
    const char *typeWord = probe::RegistryTypeWord(r.type);
    // A text value runs to its terminator, a numeric one prints in hex, and a custom one stays
    // empty.
    fw::String value = probe::RegistryValueText(r.type, r.value, sizeof r.value);
    if (m_keysList.InsertItem(i, name) < 0 || !m_keysList.SetItemText(i, 1, typeWord) ||
        !m_keysList.SetItemText(i, 2, value)) {
      ReportError(0, "Failed to insert registry key list item.");
      return;
    }
    WriteReport("%ld:  %s  %s  %s\n", static_cast<long>(i + 1), name.c_str(), typeWord,
                value.c_str());
  }
  // As with files, the count label replaces the generic one only after every row succeeded.
  m_keysLabel.Format("Detected %ld related registry keys:", static_cast<long>(registryKeyList.count));
}
