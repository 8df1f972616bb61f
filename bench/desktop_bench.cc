// desktop_bench: how fast kept messages reach a visible sender tab, and what a tab holds in
// memory. Run it on an X server (xvfb-run -a build/desktop/desktop_bench) or with
// QT_QPA_PLATFORM=offscreen. Sends only to 127.0.0.1, from 127.0.0.2.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/taldrum_main.h"
#include "desktop/qt/main_form.h"
#include "desktop/qt/qt_main_thread.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

const std::string kMessage =
    "<134>Dec 17 03:14:46 router-01 kernel: [UFW BLOCK] IN=eth0 OUT= SRC=10.0.0.7 DST=10.0.0.1 "
    "LEN=60 PROTO=TCP";  // about 100 bytes, a typical firewall line

// Resident memory once the allocator has returned what was freed, so only what is held counts.
long ResidentKiB() {
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void Drain(const TForm1& form) {
  while (form.HasPendingLines()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  QCoreApplication::processEvents();
}

// The hook called as the receiver calls it, `batch` messages per event-loop turn (the listener
// hands over up to 64 at a time); with `batch` 1 every message is appended and painted on its own,
// for comparison.
double HookRate(TForm1& form, const std::string& host, int count, int batch) {
  ShowFunction(host, "first");
  Drain(form);
  const int page = form.PageControl1->count() - 1;
  form.PageControl1->setCurrentIndex(page);  // appending into a visible box
  Drain(form);
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < count; ++i) {
    ShowFunction(host, kMessage);
    if (batch == 1) form.FlushPendingLines();  // as a window without any batching would
    if ((i + 1) % batch == 0) QCoreApplication::processEvents();
  }
  Drain(form);
  return count / (timer.nsecsElapsed() / 1e9);
}

// Kept messages counted by a bare hook in place of the window's.
qint64 unhooked = 0;
bool counting = false;

struct UdpResult {
  int sent;
  qint64 shown;
  double seconds;
};

// Datagrams from 127.0.0.2 through the real receiver (filter, message file, hook) into the tab.
UdpResult UdpRun(TForm1& form, int port, int count, int per_second) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000002);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(0x7F000001);
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      if (per_second > 0) {
        std::this_thread::sleep_until(start +
                                      std::chrono::microseconds(1000000LL * i / per_second));
      }
      ::sendto(fd, kMessage.data(), kMessage.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }
    done = true;
  });
  QElapsedTimer timer;
  timer.start();
  auto shown = [] {
    if (counting) return unhooked;
    for (const auto& item : TabContents) {
      if (!item.Closed && item.Host == "127.0.0.2") return item.Memo->LineCount();
    }
    return qint64{0};
  };
  qint64 last = -1;
  QElapsedTimer quiet;
  quiet.start();
  // Until everything sent has been shown, or nothing new came for half a second after sending.
  while (true) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const qint64 now = shown();
    if (now != last) {
      last = now;
      quiet.restart();
    }
    if (done && (now >= count || quiet.elapsed() > 500)) break;
  }
  const double seconds = (timer.nsecsElapsed() - (last < count ? quiet.nsecsElapsed() : 0)) / 1e9;
  sender.join();
  ::close(fd);
  return {count, shown(), seconds};
}

int Run() {
  testing::TempDir dir;
  const int port = testing::FreeUdpPort();
  testing::WriteFileBytes(dir / "taldrum.ini", "[taldrum]\r\nport=" + std::to_string(port) +
                                                   "\r\nfile_name_format='messages-%.txt'\r\n");
  QtMainThreadQueue queue;
  TForm1 form(dir.path());
  ReceiverEnvironment environment;
  environment.directory = dir.path();
  environment.main_thread = &queue;
  TDataModule_Main receiver(std::move(environment));
  form.SetReceiverStatus(&receiver.ReceiverStatus);
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) {
    std::fprintf(stderr, "the window was not shown\n");
    return 1;
  }
  std::printf("platform: %s\n", qPrintable(QGuiApplication::platformName()));

  std::printf(
      "hook, 64 per event-loop turn, appended per 16 ms: %.0f messages/s (200000 messages)\n",
      HookRate(form, "10.0.0.1", 200000, 64));
  std::printf("hook, each message appended and painted alone: %.0f messages/s (20000 messages)\n",
              HookRate(form, "10.0.0.2", 20000, 1));

  const long before = ResidentKiB();
  ShowFunction("10.0.0.3", "first");
  for (int i = 0; i < 100000; ++i) {
    ShowFunction("10.0.0.3", kMessage);
    if (i % 64 == 63) QCoreApplication::processEvents();
  }
  Drain(form);
  const long after = ResidentKiB();
  std::printf("memory: %.1f MiB per 100000 lines of %zu bytes (resident, hidden tab)\n",
              (after - before) / 1024.0, kMessage.size());

  struct UdpCase {
    int rate;
    bool hook;
  };
  for (const UdpCase c : {UdpCase{10000, true}, UdpCase{30000, true}, UdpCase{60000, true},
                          UdpCase{60000, false}, UdpCase{0, true}, UdpCase{0, false}}) {
    // With a bare counting hook the receiver only filters and stores: what the window adds
    // shows as the difference.
    const ShowFunctionType hook = ShowFunction;
    counting = !c.hook;
    unhooked = 0;
    if (counting) {
      ShowFunction = [](const std::string& host, const std::string&) {
        if (host == "127.0.0.2") ++unhooked;
      };
    }
    const UdpResult result = UdpRun(form, port, 50000, c.rate);
    ShowFunction = hook;
    const std::string how = c.rate ? std::to_string(c.rate) + " sent/s" : "sent at full speed";
    std::printf("UDP 127.0.0.2 -> receiver -> %s, %s: %lld of %d kept, %.0f messages/s\n",
                c.hook ? "tab" : "no window", how.c_str(), static_cast<long long>(result.shown),
                result.sent, result.shown / result.seconds);
    for (auto& item : TabContents) {
      if (item.Host == "127.0.0.2" && !item.Closed) {
        // A fresh tab for the next run: the next message opens one.
        const int page = form.PageControl1->indexOf(item.TabSheet);
        item.Closed = true;
        form.PageControl1->removeTab(page);
        std::unique_ptr<QWidget> gone(item.TabSheet);
      }
    }
  }
  return 0;
}

}  // namespace
}  // namespace taldrum

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const int result = taldrum::Run();
  taldrum::TabContents.clear();
  return result;
}
