// taldrum_application: the receiver with its window.
#include <QApplication>
#include <memory>

#include "core/program_info.h"
#include "core/platform.h"
#include "core/taldrum_main.h"
#include "desktop/qt/main_form.h"
#include "desktop/qt/qt_main_thread.h"

int main(int argc, char** argv) {
  if (taldrum::AnswerInformationRequest(taldrum::Program::kApplication, argc, argv)) return 0;
  QApplication application(argc, argv);
  QApplication::setApplicationName("Taldrum Application");
  int result = 0;
  {
    taldrum::QtMainThreadQueue main_thread;
    const std::string directory = taldrum::ExecutableDirectory();
    // The window first: it installs the display hook before the receiver can hand anything over.
    auto form = std::make_unique<taldrum::TForm1>(directory);
    taldrum::ReceiverEnvironment environment;
    environment.directory = directory;
    environment.main_thread = &main_thread;
    environment.handle_exception = taldrum::ShowExceptionBox;
    auto receiver = std::make_unique<taldrum::TDataModule_Main>(std::move(environment));
    form->SetReceiverStatus(&receiver->ReceiverStatus);
    form->show();
    result = QApplication::exec();
    // The receiver goes first, so its listener has stopped before the window it shows in.
    receiver.reset();
    form.reset();
  }
  taldrum::TabContents.clear();
  return result;
}
