/*
 * Supports tests with disposable folders, whole-file I/O, log parsing and cross-thread waiting.
 * The log reader builds on the file reader, so an unreadable log yields an empty list. Synchronize
 * blocks a worker until the queue's thread has run its work, so that thread must be running the
 * queue meanwhile, for instance inside PumpUntil. WaitUntil only polls, and leaves the queue
 * alone.
 */
#include "testing/test_util.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/error.h"

namespace taldrum::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The counter separates folders made within one clock tick of the same process; the stamp makes
  // a clash between processes unlikely.
  fs::path dir = fs::temp_directory_path() /
                 ("taldrum-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  fs::create_directories(dir);
  path_ = dir.string();
  path_ += static_cast<char>(fs::path::preferred_separator);  // a wchar_t on Windows
}

TempDir::~TempDir() {
  // The error_code overloads report failures here instead of throwing, which matters in a
  // destructor.
  std::error_code ignored;
  // Windows refuses to delete a read-only file, and tests make some on purpose.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFileBytes(const std::string& path, std::string_view bytes) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) { return fs::is_regular_file(path); }

std::string ErrorOf(const std::function<void()>& call) {
  try {
    // Only Error is turned into text; an exception of another type passes through to the caller.
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

std::vector<std::string> LogTexts(const std::string& path) {
  // "yyyy.mm.dd hh:nn:ss ": a continuation line of a text with line breaks has none.
  const auto stamped = [](const std::string& line) {
    // The stamp fills indexes 0 to 18 and its trailing space is index 19, so the text starts at
    // 20. A line of exactly 20 characters gives an empty text.
    return line.size() >= 20 && line[4] == '.' && line[7] == '.' && line[10] == ' ' &&
           line[19] == ' ';
  };
  std::vector<std::string> texts;
  const std::string content = ReadFileBytes(path);
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find("\r\n", start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    texts.push_back(stamped(line) ? line.substr(20) : line);
    // Skips the CR LF. After an unterminated last line this lands past the size and ends the loop;
    // a final CR LF adds no empty entry.
    start = end + 2;
  }
  return texts;
}

void Synchronize(MainThreadQueue& queue, const std::function<void()>& work) {
  std::mutex mutex;
  std::condition_variable ran;
  bool done = false;
  std::exception_ptr error;
  PostedWork posted([&] {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    // Told under the lock: the worker returns, and its frame goes, only once this is done.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    ran.notify_all();
  });
  queue.Post(posted);
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate covers work that finished before this wait began, as well as spurious wake-ups.
  ran.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

bool PumpUntil(MainThreadQueue& queue, const std::function<bool()>& done,
               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::atomic<bool> stop{false};
  // Hand-overs wake the loop by themselves; the ticker only lets it notice the deadline and
  // conditions that no hand-over signals (a file that appeared).
  std::thread ticker([&] {
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      queue.Wake();
    }
  });
  queue.RunUntil([&] { return done() || std::chrono::steady_clock::now() >= deadline; });
  // The ticker uses this frame's `stop`, so it must be joined before returning.
  stop = true;
  ticker.join();
  // Asked afresh, so a condition that came true right at the deadline still counts.
  return done();
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Checked after `done()`, so even a zero timeout tests the condition once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace taldrum::testing
