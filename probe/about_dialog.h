// The About box, opened from the main dialog's system menu.
#pragma once

#include "framework/fwwindow.h"

class AboutDialog : public fw::Dialog {
 public:
  AboutDialog();
  fw::String m_copyrightText;
  fw::String m_productText;

 protected:
  void DoDataExchange(fw::DataExchange &dx) override;
  BOOL OnInitDialog() override;
};
