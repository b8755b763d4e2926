// The System Probe's main dialog: runs the whole probe while it is set up,
// then shows the results until the user closes it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "framework/fwapp.h"
#include "framework/fwstring.h"
#include "framework/fwwindow.h"

class ProbeDialog : public fw::Dialog {
 public:
  explicit ProbeDialog(BOOL restoreSharedLibs, fw::Wnd *parent = nullptr);
  ~ProbeDialog() override;

  // The only way the probe reports a failure: sets m_errorText (with the
  // library's last error appended when withDetails is 1), shows it in a
  // warning box and writes it to the report. Always returns 0.
  int ReportError(int withDetails, const char *fmt, ...)
      __attribute__((format(__MINGW_PRINTF_FORMAT, 3, 4)));
  // The only way the probe writes to its report; the first call creates it.
  void WriteReport(const char *fmt, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)));
  // Closes the report, if it is open.
  void CloseReport();

  fw::Edit m_issuesEdit;
  fw::Edit m_productsEdit;
  fw::ListCtrl m_keysList;
  fw::ListCtrl m_filesList;
  fw::String m_productsText;
  fw::String m_issuesText;
  fw::String m_issuesLabel;
  fw::String m_filesLabel;
  fw::String m_keysLabel;
  HICON m_hIcon;
  BOOL m_restoreSharedLibs;
  fw::String m_errorText;
  FILE *m_reportFile;

 protected:
  void DoDataExchange(fw::DataExchange &dx) override;
  BOOL OnInitDialog() override;
  bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam, INT_PTR &result) override;

 private:
  void OnSysCommand(UINT id);
  void OnPaint();
  HCURSOR OnQueryDragIcon();
  void OnUpdateProductsEdit();
  void OnUpdateIssuesEdit();

  void WriteReportHeader(const char *libraryVersion, const char *time, const char *date,
                         const char *windows);
  void WriteSectionHead(const char *title);

  // The sections, one library call each (sections.cpp).
  void ShowInstalledProducts();
  void ShowInstallationIssues();
  void ShowDetectedFiles();
  void ShowDetectedRegistryKeys();

  // The shared library restoration (restore.cpp): 1 on success, 0 after a
  // failure that has already been reported.
  int RestoreSharedLibraries(unsigned int osVersionLow, unsigned int osVersionHigh);
  int SetSharedDllCounter(const char *folder, const char *name, uint32_t value);
};
