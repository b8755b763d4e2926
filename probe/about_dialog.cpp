#include "about_dialog.h"

#include "report_text.h"
#include "resource.h"

AboutDialog::AboutDialog() : fw::Dialog(IDD_ABOUT_DIALOG) {}

void AboutDialog::DoDataExchange(fw::DataExchange &dx) {
  fw::DDX_Text(dx, IDC_ABOUT_COPYRIGHT, m_copyrightText);
  fw::DDX_Text(dx, IDC_ABOUT_PRODUCT, m_productText);
}

BOOL AboutDialog::OnInitDialog() {
  fw::Dialog::OnInitDialog();
  CenterWindow();
  m_productText.Format("%s v%s", probe::kAppName, probe::kProbeVersion);
  m_copyrightText.Format("%s", probe::kCopyrightText);
  // Only here do the formatted members reach the controls; the base OnInitDialog copied them while
  // they were still empty.
  UpdateData(false);
  return TRUE;
}
