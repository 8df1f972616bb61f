// desktop_bench: what the window costs the receiver. One body for both windows (Qt 6 on Linux,
// Win32 under Wine), which it drives through their WindowDriver; bench/desktop-bench.sh runs it
// with the load generator.
//
//   desktop_bench memory [TAB_LINES] memory for 100,000 lines in a tab (that keeps TAB_LINES;
//                                   the default bound without), and the hook's rate
//   desktop_bench burst N [--no-window]
//                                   prints "ready PORT", then counts what a burst of N datagrams
//                                   sent to PORT from outside left in the message file and in
//                                   the sender's tab (visible), and how long each took; with
//                                   --no-window the kept messages do not go to the window
//
// The window needs a display: an X server (Xvfb) for both, or QT_QPA_PLATFORM=offscreen for Qt.
#include "bench/desktop_bench.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/taldrum_main.h"
#include "testing/test_util.h"
#include "desktop/window_driver.h"

namespace taldrum::bench {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

const std::string kMessage =
    "<134>Dec 17 03:14:46 router-01 kernel: [UFW BLOCK] IN=eth0 OUT= SRC=10.0.0.7 DST=10.0.0.1 "
    "LEN=60 PROTO=TCP";  // about 100 bytes, a typical firewall line

using testing::WindowDriver;

double Seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

void Pump(WindowDriver& window, milliseconds time) {
  window.PumpUntil([] { return false; }, time);
}

// The open tab of `host`: its record, -1 for none.
int RecordOf(WindowDriver& window, const std::string& host) {
  const TTabContents& records = window.Tabs().Records();
  for (size_t i = 0; i < records.size(); ++i) {
    if (!records[i].Closed && records[i].Host == host) return static_cast<int>(i);
  }
  return -1;
}

int64_t KeptLines(WindowDriver& window, const std::string& host) {
  const int index = RecordOf(window, host);
  return index < 0 ? 0
                   : static_cast<int64_t>(window.Tabs().Record(index).Lines.size());
}

// True when the tab of `host` shows `text` as its newest line, in view.
bool ShowsNewest(WindowDriver& window, const std::string& host, const std::string& text) {
  const int index = RecordOf(window, host);
  if (index < 0) return false;
  const TabLines& lines = window.Tabs().Record(index).Lines;
  const std::vector<int64_t> shown = window.LinesInView(index);
  return !lines.empty() && lines.Line(lines.End() - 1) == text && !shown.empty() &&
         shown.back() == lines.End() - 1;
}

void ShowTab(WindowDriver& window, const std::string& host) {
  const int index = RecordOf(window, host);
  if (index >= 0) window.ClickTab(window.Tabs().PageOfRecord(index));
}

// What reaches the display hook, which the receiver calls once a message is in its file.
struct HookCounter {
  int64_t stored = 0;
  SteadyClock::time_point first_at;
  std::string last_host;
  std::string last_text;
  SteadyClock::time_point last_at;
};

// Counts every stored message on its way to the window's hook.
void CountStored(WindowDriver& driver, HookCounter& counter) {
  ShowFunctionType& hook = driver.Receiver()->ShowFunction;
  ShowFunctionType window = hook;
  hook = [&counter, window](std::string_view host, std::string_view text) {
    if (counter.stored++ == 0) counter.first_at = SteadyClock::now();
    counter.last_host = host;
    counter.last_text = text;
    counter.last_at = SteadyClock::now();
    if (window) window(host, text);
  };
}

void OpenIn(WindowDriver& window, const testing::TempDir& dir, int port, const std::string& extra) {
  testing::WriteFileBytes(dir / "taldrum.ini", "[taldrum]\r\nport=" + std::to_string(port) +
                                                   "\r\nfile_name_format='messages-%.txt'\r\n" +
                                                   extra);
  window.Open(dir.path(), true);
}

// Messages through the hook into a visible tab, `per_turn` per event-loop turn as the listener
// hands them over: `count` of them, or as many as 20 seconds take.
double HookRate(WindowDriver& window, const std::string& host, int count, int per_turn) {
  const ShowFunctionType& ShowFunction = window.Receiver()->ShowFunction;
  ShowFunction(host, "first");
  window.Tabs().Flush();
  ShowTab(window, host);
  Pump(window, milliseconds(50));
  const auto start = SteadyClock::now();
  int sent = 0;
  while (sent < count && SteadyClock::now() - start < std::chrono::seconds(20)) {
    ShowFunction(host, kMessage);
    if (++sent % per_turn == 0) window.Pump();
  }
  window.Settle();
  return sent / Seconds(SteadyClock::now() - start);
}

// Memory first, in a fresh process, so that nothing freed before is reused; then the hook's rate.
int Memory(WindowDriver& window, const std::string& settings) {
  testing::TempDir dir;
  OpenIn(window, dir, 0, settings);
  window.Pump();
  const int64_t before = ResidentKiB();
  const ShowFunctionType& ShowFunction = window.Receiver()->ShowFunction;
  ShowFunction("10.0.0.2", "first");
  for (int i = 0; i < 100000; ++i) {
    ShowFunction("10.0.0.2", kMessage);
    if (i % 64 == 63) window.Pump();
  }
  window.Settle();
  Pump(window, milliseconds(50));
  const int64_t after = ResidentKiB();
  std::printf("memory: %.1f MiB for 100000 lines of %zu bytes in a hidden tab that keeps %lld\n",
              static_cast<double>(after - before) / 1024.0, kMessage.size(),
              static_cast<long long>(KeptLines(window, "10.0.0.2")));
  std::printf("hook into a visible tab: %.0f messages/s (64 per loop turn)\n",
              HookRate(window, "10.0.0.1", 100000, 64));
  window.Close();
  return 0;
}

int Burst(WindowDriver& window, int64_t count, bool window_hook) {
  testing::TempDir dir;
  const int port = testing::FreeUdpPort();
  OpenIn(window, dir, port, "");
  HookCounter counter;
  // The receiver alone, the window idle beside it.
  if (!window_hook) window.Receiver()->ShowFunction = nullptr;
  CountStored(window, counter);
  std::printf("ready %d\n", port);
  std::fflush(stdout);

  // Until everything sent is stored, or nothing more came for 3 seconds; at most 5 minutes. The
  // view is current once its tab shows the newest stored line.
  const auto start = SteadyClock::now();
  bool shown_tab = false;
  SteadyClock::time_point current_at{};
  auto view_current = [&] {
    return window_hook && ShowsNewest(window, counter.last_host, counter.last_text);
  };
  while (SteadyClock::now() - start < std::chrono::minutes(5)) {
    Pump(window, milliseconds(5));
    if (counter.stored == 0) continue;
    if (!shown_tab) {
      ShowTab(window, counter.last_host);
      shown_tab = true;
    }
    if (current_at < counter.last_at && view_current()) current_at = SteadyClock::now();
    const bool all_shown = !window_hook || current_at >= counter.last_at;
    if (counter.stored >= count && all_shown) break;
    if (SteadyClock::now() - counter.last_at > std::chrono::seconds(3)) break;
  }
  if (counter.stored == 0) {
    std::printf("burst %lld: nothing arrived\n", static_cast<long long>(count));
    return 1;
  }
  const auto first = counter.first_at;
  const double stored_after = Seconds(counter.last_at - first);
  std::string tab = "no window";
  if (window_hook) {
    char text[160];
    if (current_at >= counter.last_at) {
      std::snprintf(text, sizeof text,
                    "tab keeps %lld lines, the newest in view %.2f s after it was stored",
                    static_cast<long long>(KeptLines(window, counter.last_host)),
                    Seconds(current_at - counter.last_at));
    } else {
      std::snprintf(text, sizeof text, "tab keeps %lld lines, NOT the newest in view",
                    static_cast<long long>(KeptLines(window, counter.last_host)));
    }
    tab = text;
  }
  const uint64_t dropped = window.Receiver()->IdUDPServer1().Dropped();
  const std::string file = testing::ReadFileBytes(dir / ("messages-" + counter.last_host + ".txt"));
  const auto lines = std::count(file.begin(), file.end(), '\n');
  std::printf(
      "burst %lld: stored %lld (%.1f%%), the last %.2f s after the first, %llu lost before the "
      "intake; %s\n",
      static_cast<long long>(count), static_cast<long long>(lines), 100.0 * lines / count,
      stored_after, static_cast<unsigned long long>(dropped), tab.c_str());
  window.Close();
  return 0;
}

}  // namespace

}  // namespace taldrum::bench

int main(int argc, char** argv) {
  using namespace taldrum::bench;
  const std::shared_ptr<void> toolkit = StartToolkit(argc, argv);
  std::unique_ptr<taldrum::testing::WindowDriver> window = taldrum::testing::MakeWindowDriver();
  const std::vector<std::string> args(argv + 1, argv + argc);
  int result = 2;
  if ((args.size() == 1 || args.size() == 2) && args[0] == "memory") {
    result = Memory(*window, args.size() == 2 ? "tab_lines=" + args[1] + "\r\n" : "");
  } else if ((args.size() == 2 || (args.size() == 3 && args[2] == "--no-window")) &&
             args[0] == "burst") {
    result = Burst(*window, std::atoll(args[1].c_str()), args.size() == 2);
  } else {
    std::fprintf(stderr,
                 "usage: desktop_bench memory [TAB_LINES] | desktop_bench burst COUNT [--no-window]\n");
  }
  return result;
}
