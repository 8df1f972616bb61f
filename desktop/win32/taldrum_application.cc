// taldrum_application: the receiver with its window.
#include <windows.h>

#include "core/platform.h"
#include "desktop/application.h"
#include "desktop/win32/win32_desktop.h"

// The toolkit is built on the program, so the program is made first and is destroyed last.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  taldrum::DesktopApplication program;
  taldrum::Win32Desktop toolkit(program);
  return program.Run(toolkit, taldrum::ExecutableDirectory());
}
