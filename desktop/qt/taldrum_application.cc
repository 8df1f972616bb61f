// taldrum_application: the receiver with its window.
#include <QApplication>

#include "core/program_info.h"
#include "core/platform.h"
#include "desktop/application.h"
#include "desktop/qt/qt_desktop.h"

// Answers information requests before any QApplication exists, so they need no display; otherwise
// it runs the window. The program is declared before the toolkit built on it and so outlives it.
int main(int argc, char** argv) {
  if (taldrum::AnswerInformationRequest(taldrum::Program::kApplication, argc, argv)) return 0;
  QApplication application(argc, argv);
  QApplication::setApplicationName("Taldrum Application");
  taldrum::DesktopApplication program;
  taldrum::QtDesktop toolkit(program);
  taldrum::QtDesktop::CatchStopSignals();
  return program.Run(toolkit, taldrum::ExecutableDirectory());
}
