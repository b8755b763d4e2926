// A device object that needs no driver: its mapping, bus type and handle are
// whatever the test sets. It lets the tests reach the common device work
// (lists, attributes, the interrupt control structure) directly.
#pragma once

#include "device.h"
#include "text.h"

namespace qavtest {

class CFakeDriver : public qav::CDriver {
 public:
  explicit CFakeDriver(const char *unique_id = "qav_fake_dev7", long bus = QAV_BUS_PCI,
                       HANDLE handle = nullptr, const char *name = "fake_device_1.00@slot=7")
      : CDriver(name, unique_id, handle, nullptr), bus_answer(bus) {}
  int CloseDriver(char *) override { return 1; }
  int GetCapability(long cap_type, long *cap_value, char *err) override {
    if (cap_type < QAV_CAP_HW_INTS || cap_type > QAV_CAP_READ_WRITE_REQ)
      return qav::setErrorText(err, "invalid cap_type flag '%ld'", cap_type);
    *cap_value = 0;
    return 1;
  }
  int GetBusType(long *bus, char *) override {
    ++bus_asked;
    *bus = bus_answer;
    return 1;
  }

  long bus_answer;
  int bus_asked = 0;
};

}  // namespace qavtest
