// taldrum_startup_bench: how long the receiver's start-up takes with long substring lists, and
// what it holds in memory. Each size runs in a child process of its own, in a fresh temporary
// folder, with the port set to 0 so nothing is bound.
//
//   taldrum_startup_bench [N ...]      (default: 40000 200000 800000)
//
// For N entries in [only_substrings] it prints the size of the settings file, the time to load
// it into a settings object, the time of the whole receiver start-up (load, both lists, the
// other keys), and the peak resident memory of that child.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/main_thread.h"
#include "core/settings.h"
#include "core/taldrum_main.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One size, in the calling (child) process.
int Measure(long entries) {
  char folder_template[] = "/tmp/taldrum-startup-bench.XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string folder = std::string(folder_template) + "/";
  {
    std::ofstream ini(folder + "taldrum.ini", std::ios::binary);
    ini << "[taldrum]\r\nport=0\r\nfile_name_format=%\\yyyymmdd'.log'\r\n[only_substrings]\r\n";
    // Entries of the length of a typical filter word or phrase, each under its index.
    for (long i = 0; i < entries; ++i) ini << i << "=filter entry " << i * 7919 << "\r\n";
  }
  const auto size = std::filesystem::file_size(folder + "taldrum.ini");

  Clock::time_point start = Clock::now();
  { taldrum::MemIniFile settings(folder + "taldrum.ini"); }
  const double load = Seconds(start);

  taldrum::EventLoop loop;
  taldrum::ReceiverEnvironment environment;
  environment.directory = folder;
  environment.main_thread = &loop;
  environment.locale = taldrum::LocaleValues();
  start = Clock::now();
  auto receiver = std::make_unique<taldrum::TDataModule_Main>(std::move(environment));
  const double startup = Seconds(start);
  const long peak = PeakResidentKiB();
  receiver.reset();

  std::printf("%9ld entries  %6.1f MiB file  load %8.3f s  start-up %8.3f s  peak RSS %7.1f MiB\n",
              entries, static_cast<double>(size) / (1 << 20), load, startup, peak / 1024.0);
  std::filesystem::remove_all(folder);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stol(argv[i]));
  if (sizes.empty()) sizes = {40000, 200000, 800000};
  std::fflush(stdout);
  for (long entries : sizes) {
    const pid_t child = ::fork();
    if (child == 0) {
      const int rc = Measure(entries);
      std::fflush(stdout);
      ::_exit(rc);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
