// Reads and drives the windows of another program from the outside, as a
// user would see and use them: window texts, list view rows, button presses.
// Runs on the desktop it is told to, so that it sees the windows of a Wine
// virtual desktop.
//
//   winreader_helper DESKTOP list
//   winreader_helper DESKTOP wait TITLE MILLISECONDS
//   winreader_helper DESKTOP gone TITLE MILLISECONDS
//   winreader_helper DESKTOP dump TITLE
//   winreader_helper DESKTOP command TITLE ID
//   winreader_helper DESKTOP syscommand TITLE ID
//   winreader_helper DESKTOP close TITLE
//   winreader_helper DESKTOP type TITLE CONTROL_ID TEXT
//   winreader_helper DESKTOP minimize TITLE
//   winreader_helper DESKTOP running EXE_NAME      (status 0: a process has that name)
//   winreader_helper DESKTOP terminate EXE_NAME
//
// Exit status 0 on success, 1 when the window is not there or an operation
// failed, 2 for a wrong command line.
#include <windows.h>
#include <commctrl.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

HDESK desktop = nullptr;

std::string className(HWND hwnd) {
  char name[256] = "";
  GetClassNameA(hwnd, name, sizeof name);
  return name;
}

std::string windowText(HWND hwnd) {
  LRESULT length = SendMessageA(hwnd, WM_GETTEXTLENGTH, 0, 0);
  if (length <= 0) return std::string();
  std::vector<char> text(static_cast<size_t>(length) + 1);
  LRESULT got = SendMessageA(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  return std::string(text.data(), got > 0 ? static_cast<size_t>(got) : 0);
}

// Line breaks written as \r and \n, so every text stays on its output line.
std::string escaped(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

BOOL CALLBACK collect(HWND hwnd, LPARAM lparam) {
  reinterpret_cast<std::vector<HWND> *>(lparam)->push_back(hwnd);
  return TRUE;
}

std::vector<HWND> topWindows() {
  std::vector<HWND> all;
  EnumDesktopWindows(desktop, collect, reinterpret_cast<LPARAM>(&all));
  std::vector<HWND> visible;
  for (HWND h : all)
    if (IsWindowVisible(h)) visible.push_back(h);
  return visible;
}

HWND findTop(const std::string &title) {
  for (HWND h : topWindows())
    if (windowText(h) == title) return h;
  return nullptr;
}

HWND waitTop(const std::string &title, DWORD ms) {
  DWORD start = GetTickCount();
  for (;;) {
    HWND h = findTop(title);
    if (h || GetTickCount() - start >= ms) return h;
    Sleep(100);
  }
}

// Text of one list view cell, read through a buffer in the list's process.
class RemoteBuffer {
 public:
  explicit RemoteBuffer(HWND hwnd, size_t size) : size_(size) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    process_ = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (process_) address_ = VirtualAllocEx(process_, nullptr, size, MEM_COMMIT, PAGE_READWRITE);
  }
  ~RemoteBuffer() {
    if (address_) VirtualFreeEx(process_, address_, 0, MEM_RELEASE);
    if (process_) CloseHandle(process_);
  }
  bool ok() const { return address_ != nullptr; }
  char *at(size_t offset) const { return static_cast<char *>(address_) + offset; }
  bool write(size_t offset, const void *data, size_t n) const {
    return WriteProcessMemory(process_, at(offset), data, n, nullptr) != 0;
  }
  bool read(size_t offset, void *data, size_t n) const {
    return ReadProcessMemory(process_, at(offset), data, n, nullptr) != 0;
  }

 private:
  HANDLE process_ = nullptr;
  void *address_ = nullptr;
  size_t size_;
};

constexpr size_t kTextOffset = 512;
constexpr size_t kTextSize = 4096;

std::string cellText(HWND list, const RemoteBuffer &remote, int item, int sub_item) {
  LVITEMA it = {};
  it.iSubItem = sub_item;
  it.pszText = remote.at(kTextOffset);
  it.cchTextMax = kTextSize;
  char text[kTextSize] = "";
  remote.write(kTextOffset, text, 1);
  remote.write(0, &it, sizeof it);
  SendMessageA(list, LVM_GETITEMTEXTA, item, reinterpret_cast<LPARAM>(remote.at(0)));
  remote.read(kTextOffset, text, sizeof text);
  text[sizeof text - 1] = '\0';
  return text;
}

std::string columnText(HWND list, const RemoteBuffer &remote, int column) {
  LVCOLUMNA col = {};
  col.mask = LVCF_TEXT;
  col.pszText = remote.at(kTextOffset);
  col.cchTextMax = kTextSize;
  char text[kTextSize] = "";
  remote.write(kTextOffset, text, 1);
  remote.write(0, &col, sizeof col);
  if (!SendMessageA(list, LVM_GETCOLUMNA, column, reinterpret_cast<LPARAM>(remote.at(0))))
    return "<none>";
  remote.read(kTextOffset, text, sizeof text);
  text[sizeof text - 1] = '\0';
  return text;
}

void dumpList(HWND list, int id) {
  HWND header = reinterpret_cast<HWND>(SendMessageA(list, LVM_GETHEADER, 0, 0));
  int columns = header ? static_cast<int>(SendMessageA(header, HDM_GETITEMCOUNT, 0, 0)) : 0;
  int rows = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  printf("list %d columns=%d rows=%d\n", id, columns, rows);
  RemoteBuffer remote(list, kTextOffset + kTextSize);
  if (!remote.ok()) {
    printf("list %d unreadable\n", id);
    return;
  }
  for (int c = 0; c < columns; ++c) {
    int width = static_cast<int>(SendMessageA(list, LVM_GETCOLUMNWIDTH, c, 0));
    printf("column %d %d width=%d %s\n", id, c, width, columnText(list, remote, c).c_str());
  }
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < (columns ? columns : 1); ++c)
      printf("cell %d %d %d %s\n", id, r, c, escaped(cellText(list, remote, r, c)).c_str());
}

void dump(HWND top) {
  printf("window %s\n", escaped(windowText(top)).c_str());
  std::vector<HWND> children;
  EnumChildWindows(top, collect, reinterpret_cast<LPARAM>(&children));
  for (HWND h : children) {
    if (GetParent(h) != top) continue;
    int id = GetDlgCtrlID(h);
    std::string cls = className(h);
    printf("control %d %s visible=%d %s\n", id, cls.c_str(), IsWindowVisible(h) ? 1 : 0,
           escaped(windowText(h)).c_str());
    if (cls == "SysListView32") dumpList(h, id);
  }
}

// Processes of the prefix with that image name: counted, or ended.
int processes(const std::string &exe, bool end) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  int found = 0;
  for (BOOL more = Process32First(snap, &entry); more; more = Process32Next(snap, &entry)) {
    if (_stricmp(entry.szExeFile, exe.c_str()) != 0) continue;
    ++found;
    if (!end) continue;
    HANDLE p = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
    if (p) {
      TerminateProcess(p, 1);
      CloseHandle(p);
    }
  }
  CloseHandle(snap);
  return found;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  std::string cmd = argv[2];
  if (cmd == "terminate" && argc == 4) {
    printf("terminated %d\n", processes(argv[3], true));
    return 0;
  }
  if (cmd == "running" && argc == 4) return processes(argv[3], false) > 0 ? 0 : 1;
  // The desktop exists once the program on it has started: a wait allows
  // for that.
  DWORD patience = cmd == "wait" && argc == 5 ? strtoul(argv[4], nullptr, 10) : 0;
  DWORD start = GetTickCount();
  while (!(desktop = OpenDesktopA(argv[1], 0, FALSE, GENERIC_ALL)) && GetTickCount() - start < patience)
    Sleep(100);
  if (!desktop) {
    printf("no desktop %s\n", argv[1]);
    return 1;
  }
  SetThreadDesktop(desktop);
  if (cmd == "list") {
    for (HWND h : topWindows())
      printf("top %s %s\n", className(h).c_str(), escaped(windowText(h)).c_str());
    return 0;
  }
  if (argc < 4) return 2;
  std::string title = argv[3];
  if (cmd == "wait" && argc == 5) return waitTop(title, strtoul(argv[4], nullptr, 10)) ? 0 : 1;
  if (cmd == "gone" && argc == 5) {
    DWORD start = GetTickCount();
    while (findTop(title)) {
      if (GetTickCount() - start >= strtoul(argv[4], nullptr, 10)) return 1;
      Sleep(100);
    }
    return 0;
  }
  HWND top = findTop(title);
  if (!top) {
    printf("no window %s\n", title.c_str());
    return 1;
  }
  if (cmd == "dump") {
    dump(top);
  } else if (cmd == "command" && argc == 5) {
    PostMessageA(top, WM_COMMAND, MAKEWPARAM(atoi(argv[4]), BN_CLICKED), 0);
  } else if (cmd == "syscommand" && argc == 5) {
    PostMessageA(top, WM_SYSCOMMAND, strtoul(argv[4], nullptr, 0), 0);
  } else if (cmd == "close") {
    PostMessageA(top, WM_CLOSE, 0, 0);
  } else if (cmd == "minimize") {
    ShowWindowAsync(top, SW_MINIMIZE);
  } else if (cmd == "type" && argc == 6) {
    HWND control = GetDlgItem(top, atoi(argv[4]));
    if (!control) return 1;
    // Keystrokes as the edit gets them: characters, then a backspace.
    for (const char *c = argv[5]; *c; ++c) SendMessageA(control, WM_CHAR, static_cast<unsigned char>(*c), 1);
    SendMessageA(control, WM_CHAR, VK_BACK, 1);
    // And a paste-like replacement of the selection.
    SendMessageA(control, EM_SETSEL, 0, -1);
    SendMessageA(control, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(argv[5]));
  } else {
    return 2;
  }
  return 0;
}
