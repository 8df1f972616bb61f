// taldrum_service: the receiver without a window. Runs in the foreground until SIGINT or SIGTERM.
#include <signal.h>

#include <thread>

#include "core/main_thread.h"
#include "core/taldrum_main.h"

int main() {
  // Signals are taken by one thread with sigwait, so no handler ever runs inside the receiver.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  taldrum::EventLoop loop;
  {
    taldrum::ReceiverEnvironment environment;
    environment.main_thread = &loop;
    taldrum::TDataModule_Main receiver(std::move(environment));
    std::thread signals([&] {
      int signal_number;
      sigwait(&stop_signals, &signal_number);
      loop.Quit();
    });
    loop.Run();
    signals.join();
  }
  return 0;
}
