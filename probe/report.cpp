// The probe's report file and its error reporter.
#include <cstdarg>

#include "probe_dialog.h"
#include "qav_install.h"
#include "report_text.h"

namespace {

// Set once opening the report failed; no further attempt is made.
bool reportOpenFailed = false;

static_assert(probe::kReportPathSize == 1024, "the report path takes 1024 characters");

}  // namespace

// The file is opened by the first call. After one failed open, every later call writes nothing and
// shows no further box, including the calls made by ReportError.
void ProbeDialog::WriteReport(const char *fmt, ...) {
  if (!m_reportFile) {
    if (reportOpenFailed) return;
    char path[probe::kReportPathSize];
    probe::GetReportPath(path);
    // Text mode: every line feed is stored as carriage return and line feed,
    // and an existing report is replaced.
    m_reportFile = fopen(path, "wt");
    if (!m_reportFile) {
      fw::String text;
      text.Format("Failed to open result file '%s' for writing.", path);
      fw::MessageBox(text, MB_OK | MB_ICONEXCLAMATION);
      reportOpenFailed = true;
      return;
    }
  }
  fw::String text;
  va_list args;
  va_start(args, fmt);
  text.FormatV(fmt, args);
  va_end(args);
  // Carriage returns are dropped because text mode adds one before each line feed. ReportError's
  // texts carry CR LF for the message box, and their line ends would otherwise double.
  text.Remove('\r');
  // Exactly the formatted length is written, without the terminator.
  fwrite(text.c_str(), 1, static_cast<size_t>(text.GetLength()), m_reportFile);
}

void ProbeDialog::CloseReport() {
  if (m_reportFile) {
    fclose(m_reportFile);
    m_reportFile = nullptr;
  }
}

int ProbeDialog::ReportError(int withDetails, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  m_errorText.FormatV(fmt, args);
  va_end(args);
  // Only a withDetails of exactly 1 appends the library's last error, after two line breaks.
  if (withDetails == 1) {
    char details[1024] = "";
    QAV_DLL_GetLastError(details, sizeof details);
    m_errorText += "\r\n\r\nDetails: ";
    m_errorText += details;
    m_errorText += ".";
  }
  // The box comes first and the report line second, so a failed report open shows its own box
  // after this one.
  fw::MessageBox(m_errorText, MB_OK | MB_ICONEXCLAMATION);
  WriteReport("%s\n", m_errorText.c_str());
  // Returning 0 lets callers write return ReportError(...) as their failure result.
  return 0;
}

void ProbeDialog::WriteReportHeader(const char *libraryVersion, const char *time,
                                    const char *date, const char *windows) {
  WriteReport("QAV Probe Results\n");
  WriteReport("-----------------\n");
  WriteReport("\n");
  WriteReport("QAV Probe version: %s\n", probe::kProbeVersion);
  WriteReport("Installation library version: %s\n", libraryVersion);
  WriteReport("Information logged at: %s %s\n", time, date);
  WriteReport("Operating system: %s\n", windows);
  WriteReport("\n");
  WriteReport("Email this file to: %s\n", probe::kSupportMailAddress);
}

void ProbeDialog::WriteSectionHead(const char *title) {
  fw::String hyphens;
  // The title gets one hyphen per character: "Detected Files" has 14 characters and gets 14
  // hyphens, after two empty lines.
  for (const char *c = title; *c; ++c) hyphens += '-';
  WriteReport("\n\n%s\n%s\n", title, hyphens.c_str());
}
