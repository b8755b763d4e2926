// Runs installation checks on a product list described on the command line,
// under whatever Windows version the test chose for this process.
//
//   checks_helper CHECK INSTALLING RECORD...
//   CHECK: all[:flags] | missing | 64bit | bus | wdm | res | board | multipnp |
//          pcmcia | orphan | nonwdm | compat
//   RECORD: comma-separated key=value pairs:
//     p=<product id> v=<version>            every record
//     dt=<device type id> dev=<number> drv=<driver type>
//     mem=<addr>:<count> io=<addr>:<count> irq=<n>      a board
//     sw  types=<id>:<id>...  bt=<board type id>         a software product
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "catalogue.h"
#include "checks.h"
#include "text.h"

namespace {

// Base 0 lets records give numbers in decimal, as 0x hex or as 0-prefixed octal; text that is not
// a number gives 0.
unsigned long number(const std::string &text) { return strtoul(text.c_str(), nullptr, 0); }

// Fills one record from text such as "p=5,v=1.0,dt=6,dev=2". Items are split on commas and each
// item on its first '='. An item with no '=' gets an empty value, and unknown keys are ignored.
// The record starts zeroed and counts as hardware unless a "sw" item appears.
void parseRecord(const std::string &spec, ProductRecord *rec) {
  memset(rec, 0, sizeof *rec);
  rec->is_hardware = 1;
  size_t pos = 0;
  // The test is "<=" so that the text after the last comma is still parsed. An empty spec or a
  // trailing comma yields one empty key that matches nothing. The loop ends once pos passes the
  // end.
  while (pos <= spec.size()) {
    size_t end = spec.find(',', pos);
    if (end == std::string::npos) end = spec.size();
    std::string item = spec.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (key == "p") {
      rec->product_id = number(value);
      // The product name is copied only when the catalogue knows the id; otherwise it stays empty
      // from the memset.
      if (const qav::ProductTypeInfo *p = qav::findProductTypeInfo(static_cast<int>(rec->product_id)))
        qav::formatText(rec->name, sizeof rec->name, "%s", p->name);
    } else if (key == "v") {
      qav::formatText(rec->version, sizeof rec->version, "%s", value.c_str());
    } else if (key == "sw") {
      rec->is_hardware = 0;
    } else if (key == "dt") {
      rec->device_type_id = static_cast<int>(number(value));
      // The bus type comes from the device type catalogue, so an unknown device type leaves both
      // the name and the bus type zero.
      if (const qav::DeviceTypeInfo *d = qav::findDeviceTypeInfo(rec->device_type_id)) {
        qav::formatText(rec->device_type_name, sizeof rec->device_type_name, "%s", d->name);
        rec->bus_type = d->bus_type;
      }
    } else if (key == "dev") {
      rec->has_device_number = 1;
      rec->device_number = number(value);
    } else if (key == "drv") {
      qav::formatText(rec->driver_type, sizeof rec->driver_type, "%s", value.c_str());
    } else if (key == "mem" || key == "io") {
      size_t colon = value.find(':');
      unsigned address = number(value.substr(0, colon)), count = number(value.substr(colon + 1));
      if (key == "mem") {
        rec->resource_flags |= QAV_RES_MEMORY;
        rec->memory_address = address;
        rec->memory_count = count;
      } else {
        rec->resource_flags |= QAV_RES_IO_PORTS;
        rec->io_address = address;
        rec->io_count = count;
      }
    } else if (key == "irq") {
      rec->resource_flags |= QAV_RES_INTERRUPT;
      rec->irq = number(value);
    } else if (key == "types") {
      // Splits a colon list such as "types=3:7" into device type ids 3 and 7 (count 2). Entries
      // beyond QAV_MAX_DEVICE_TYPES are dropped.
      for (size_t p = 0; p <= value.size() && rec->device_type_count < QAV_MAX_DEVICE_TYPES;) {
        size_t e = value.find(':', p);
        if (e == std::string::npos) e = value.size();
        rec->device_types[rec->device_type_count++].id = number(value.substr(p, e - p));
        p = e + 1;
      }
    } else if (key == "bt") {
      rec->has_board_type = 1;
      rec->board_type_id = number(value);
      if (const qav::DeviceTypeInfo *d = qav::findDeviceTypeInfo(static_cast<int>(rec->board_type_id)))
        qav::formatText(rec->board_type_name, sizeof rec->board_type_name, "%s", d->name);
    }
  }
}

// As namespace-scope objects they start zeroed, so list.count is 0 before the arguments are
// parsed.
ProductList list;
qav::IssueList issues;

}  // namespace

int main(int argc, char **argv) {
  // Binary mode keeps the "\n" bytes of the issue text from being turned into "\r\n", so the test
  // sees the text exactly as the checks built it.
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc < 3) return 2;
  const std::string check = argv[1];
  const int installing = atoi(argv[2]);
  // Records beyond QAV_MAX_PRODUCTS are dropped without notice.
  for (int i = 3; i < argc && list.count < QAV_MAX_PRODUCTS; ++i) parseRecord(argv[i], &list.records[list.count++]);
  ProductRecord installed{};
  // For "all" while installing, the last record is the product being installed and is taken off
  // the list. For example, "all 1 A B C" checks C against the list A, B.
  if (check.compare(0, 3, "all") == 0 && installing && list.count > 0) installed = list.records[--list.count];
  qav::clearIssueList(&issues);
  int result = 1;
  // "all:<flags>" passes the number after the colon as the flags; plain "all" passes 0. Checks
  // whose call returns nothing leave result at 1.
  if (check.compare(0, 3, "all") == 0)
    result = qav::runInstallationChecks(&list, &issues, check.size() > 4 ? number(check.substr(4)) : 0,
                                        installing, &installed);
  else if (check == "missing") result = qav::checkMissingSharedLibraries(&list, &issues);
  else if (check == "64bit") result = qav::check64BitInstallation(&list, &issues, installing);
  else if (check == "bus") qav::checkBusSupport(&list, &issues, installing);
  else if (check == "wdm") qav::checkWdmConflicts(&list, &issues, installing);
  else if (check == "res") qav::checkResourceConflicts(&list, &issues, installing);
  else if (check == "board") qav::checkBoardRequired(&list, &issues);
  else if (check == "multipnp") qav::checkMultiPnpVersions(&list, &issues);
  else if (check == "pcmcia") qav::checkPcmciaDuplicates(&list, &issues);
  else if (check == "orphan") result = qav::checkOrphanWinRTKeys(&list, &issues);
  else if (check == "nonwdm") result = qav::checkNonWdmVersions(&list, &issues);
  else if (check == "compat") qav::checkCompatibility(&list, &issues, installing);
  else return 2;
  // The issue text is written by its stored length, not up to a terminator.
  fwrite(issues.text, 1, static_cast<size_t>(issues.length), stdout);
  // The error text is read from the library only when the check failed, and it is appended after "
  // error=".
  printf("result=%d count=%d%s%s\n", result, issues.count, result ? "" : " error=",
         result ? "" : qav::lastErrorText());
  return 0;
}
