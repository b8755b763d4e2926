// The System Probe's application object.
#pragma once

#include "framework/fwapp.h"

class ProbeApp : public fw::WinApp {
 public:
  ProbeApp();
  BOOL InitInstance() override;
};
