#include "desktop/qt/qt_desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdlib>

namespace taldrum {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The signal handler's only work: a byte into this pipe, which the loop watches.
int stop_pipe[2] = {-1, -1};

void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 0;
  [[maybe_unused]] const ssize_t written = ::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

// The application whose loop runs, for the way out that Qt takes when the X connection ends:
// exit() from inside the loop, which runs the functions registered with atexit.
DesktopApplication* running = nullptr;

void StopReceiverOnExit() {
  if (running != nullptr) running->StopReceiver();
}

}  // namespace

void QtDesktop::CatchStopSignals() {
  if (stop_pipe[0] < 0 && ::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction action {};
    action.sa_handler = &OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kStopSignals) ::sigaction(signal, &action, nullptr);
  }
}

void QtDesktop::CreateForm(const std::string& directory) {
  form_ = std::make_unique<TForm1>(directory);
}

void QtDesktop::ShowForm(const TReceiverStatus& status) {
  form_->SetReceiverStatus(&status);
  form_->show();
}

int QtDesktop::RunLoop() {
  static const bool registered = std::atexit(&StopReceiverOnExit) == 0;
  (void)registered;
  std::unique_ptr<QSocketNotifier> stops;
  if (stop_pipe[0] >= 0) {
    stops = std::make_unique<QSocketNotifier>(stop_pipe[0], QSocketNotifier::Read);
    QObject::connect(stops.get(), &QSocketNotifier::activated, [] {
      char bytes[16];
      while (::read(stop_pipe[0], bytes, sizeof bytes) > 0) {
      }
      QApplication::quit();
    });
  }
  running = &application_;
  const int result = QApplication::exec();
  running = nullptr;
  return result;
}

void QtDesktop::ShowExceptionBox(const std::string& message) {
  taldrum::ShowExceptionBox(message, form_.get());
}

}  // namespace taldrum
