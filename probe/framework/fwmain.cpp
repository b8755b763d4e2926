// Program entry of a framework application: hands the command line, without
// the program name, to the global application object.
#include <windows.h>

#include "fwapp.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR command_line, int) {
  return fw::RunApplication(instance, command_line);
}
