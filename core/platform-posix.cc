#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "core/error.h"
#include "core/scoped_fd-posix.h"
#include "core/platform.h"

namespace taldrum {

namespace {

// The one place where POSIX error numbers become the numbers the logs speak. A missing folder or
// a path through a file fails an append with ENOENT/ENOTDIR, which the logs call an invalid name.
int FileErrorCode(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EINVAL:  // a name the file system will not hold
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ENXIO:  // a FIFO without a reader, a socket or an absent device: no file to write
      return 5;
    case ETXTBSY:
    case EBUSY:
    case EWOULDBLOCK:  // another program holds a lease on the file
      return 32;
    case ENOSPC:
    case EDQUOT:
      return 112;
    case EIO:       // left as 5 it would read "File access denied"
      return 1117;  // the system's number for a device I/O error
    default:
      return err;
  }
}

// Writes the parts in order, as many in one call as the system takes (so the lines of a file go
// out straight from where they were received); false with errno set when a write fails, and
// `written` says how many bytes went out.
bool WriteAll(int fd, std::span<const std::string_view> parts, size_t* written = nullptr) {
  iovec chunk[IOV_MAX];
  size_t done = 0;
  size_t first = 0;   // the first part not yet written whole
  size_t offset = 0;  // how much of it was
  while (first < parts.size()) {
    int count = 0;
    for (size_t i = first; i < parts.size() && count < IOV_MAX; ++i) {
      const std::string_view part = parts[i].substr(i == first ? offset : 0);
      chunk[count++] = {const_cast<char*>(part.data()), part.size()};
    }
    const ssize_t n = ::writev(fd, chunk, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (written != nullptr) *written = done;
      return false;
    }
    done += static_cast<size_t>(n);
    size_t left = static_cast<size_t>(n);
    while (first < parts.size() && left >= parts[first].size() - offset) {
      left -= parts[first].size() - offset;
      ++first;
      offset = 0;
    }
    offset += left;
  }
  if (written != nullptr) *written = done;
  return true;
}

bool WriteAll(int fd, std::string_view data) { return WriteAll(fd, std::span(&data, 1)); }

// A line cut short (a full disk) would run into the next one; the appended part is taken back
// unless someone else has appended behind it since.
void DropPartialAppend(int fd, size_t written) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat st;
  if (end >= static_cast<off_t>(written) && ::fstat(fd, &st) == 0 && st.st_size == end) {
    (void)!::ftruncate(fd, end - static_cast<off_t>(written));
  }
}

bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool IsRegularFile(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

const char kPathDelimiter = '/';

bool IsPathDelimiter(char c) { return c == '/'; }

std::string NativeFileName(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

DateTime LocalTimeOf(long long seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  localtime_r(&t, &tm);
  return DateTimeOf(tm);
}

DateTime CurrentLocalTime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The receiver asks for the time once per message, and the conversion to the local calendar
  // costs more than the rest of storing a short message; a second's fields are the same for every
  // message of that second. Kept per thread, so no thread waits for another.
  thread_local time_t cached_second = -1;
  thread_local DateTime cached;
  if (ts.tv_sec != cached_second) {
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    cached = DateTimeOf(tm);
    cached_second = ts.tv_sec;
  }
  DateTime t = cached;
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

std::optional<std::string> ExecutablePath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return std::nullopt;
  // A path that fills the buffer may have been cut short.
  if (static_cast<size_t>(n) == path.size()) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  path.resize(static_cast<size_t>(n));
  return path;
}

std::string ExecutableDirectory() {
  const std::optional<std::string> path = ExecutablePath();
  if (!path) return "./";
  return path->substr(0, path->rfind('/') + 1);
}

// A name with a NUL byte would reach the system cut short, naming another folder; such a folder
// neither exists nor is made, as on Windows.
bool DirectoryExists(const std::string& path) {
  struct stat st;
  return !HasNul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// New folders and files get every right the umask and the parent folder's default ACL leave: the
// installed folder's ACL gives the service's group write access to what the window creates there.
bool CreateDir(const std::string& path) {
  return !HasNul(path) && ::mkdir(path.c_str(), 0777) == 0;
}

namespace {

// Opens `path` for appending, creating it when missing; `st` describes the file opened.
ScopedFd OpenForAppend(const std::string& path, struct stat& st) {
  // The system would open the name only up to a NUL byte, which is another file.
  if (HasNul(path)) throw FileError(FileErrorCode(EINVAL));
  // The open never waits: without O_NONBLOCK a FIFO would hold the receiver until someone reads
  // it. Only a regular file is written; a FIFO or a device is refused like a folder would be.
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                 0666);
  } while (raw < 0 && errno == EINTR);
  ScopedFd fd(raw);
  if (fd.get() < 0) throw FileError(FileErrorCode(errno));
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw FileError(FileErrorCode(EACCES));
  return fd;
}

void AppendParts(int fd, std::span<const std::string_view> parts) {
  size_t written = 0;
  if (!WriteAll(fd, parts, &written)) {
    const int err = errno;
    if (written > 0) DropPartialAppend(fd, written);
    throw FileError(FileErrorCode(err));
  }
}

// The same file, which the same rights still let this process write.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid;
}

}  // namespace

void AppendToFile(const std::string& path, std::span<const std::string_view> parts) {
  struct stat st;
  ScopedFd fd = OpenForAppend(path, st);
  AppendParts(fd.get(), parts);
  // Linux closes the descriptor even when close is interrupted; the data is written by then.
  if (fd.Close() != 0 && errno != EINTR) throw FileError(FileErrorCode(errno));
}

struct AppendFiles::Held {
  using Clock = std::chrono::steady_clock;
  // At most this many open at once: a receiver with many senders keeps the busiest.
  static constexpr size_t kMost = 64;
  // A file not written for this long is closed, so that a file rotated away is not held.
  static constexpr std::chrono::seconds kIdle{5};

  struct File {
    ScopedFd fd;
    struct stat st {};
    Clock::time_point used;
  };
  std::unordered_map<std::string, File> files;
  Clock::time_point next_sweep;

  void CloseIdle(Clock::time_point now) {
    if (now < next_sweep) return;
    next_sweep = now + std::chrono::seconds(1);
    std::erase_if(files, [&](const auto& entry) { return now - entry.second.used > kIdle; });
  }
};

AppendFiles::AppendFiles() : held_(std::make_unique<Held>()) {}
AppendFiles::~AppendFiles() = default;
AppendFiles::AppendFiles(AppendFiles&&) noexcept = default;
AppendFiles& AppendFiles::operator=(AppendFiles&&) noexcept = default;

bool AppendFiles::AppendToHeld(const std::string& path, std::span<const std::string_view> parts) {
  const auto now = Held::Clock::now();
  held_->CloseIdle(now);
  const auto found = held_->files.find(path);
  if (found == held_->files.end()) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !SameFile(st, found->second.st)) {
    held_->files.erase(found);
    return false;
  }
  try {
    AppendParts(found->second.fd.get(), parts);
  } catch (...) {
    held_->files.erase(found);
    throw;
  }
  found->second.used = now;
  return true;
}

void AppendFiles::Append(const std::string& path, std::span<const std::string_view> parts) {
  held_->files.erase(path);
  struct stat st;
  ScopedFd fd = OpenForAppend(path, st);
  AppendParts(fd.get(), parts);
  if (held_->files.size() >= Held::kMost) {
    // The one written longest ago makes room.
    const auto oldest = std::min_element(
        held_->files.begin(), held_->files.end(),
        [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    held_->files.erase(oldest);
  }
  held_->files.emplace(path, Held::File{std::move(fd), st, Held::Clock::now()});
}

void AppendFiles::CloseAll() {
  if (held_) held_->files.clear();
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw CannotOpenFileError(path, errno);
  }
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  // A FIFO would hold the start-up until someone writes it, a device might never end: only a
  // regular file is read, and the open never waits, should the name change in between.
  if (!S_ISREG(st.st_mode)) {
    throw CannotOpenFileError(path, EACCES);
  }
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw CannotOpenFileError(path, errno);
  }
  if (!IsRegularFile(fd.get())) {
    throw CannotOpenFileError(path, EACCES);
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CannotOpenFileError(path, errno);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

void ReplaceFileContent(const std::string& path, std::string_view data) {
  // An object that was never loaded from a file has nowhere to go; without this the temporary
  // file would be made in the working folder.
  if (path.empty()) throw CannotCreateFileError(path, ENOENT);
  // A file that could not be opened for writing is not replaced behind its owner's back.
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) {
    throw CannotCreateFileError(path, errno);
  }
  // A settings file that is a link to another place is saved there, and the link stays.
  std::string target = path;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    target = resolved;
    ::free(resolved);
  }
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  // A FIFO or a device is no settings file to replace (a link to /dev/null would replace
  // /dev/null); a folder fails at the rename.
  if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    throw CannotCreateFileError(path, EACCES);
  }
  const std::string temp = target + ".tmp" + std::to_string(::getpid());
  ::unlink(temp.c_str());  // a leftover of an earlier crash; never written through
  ScopedFd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw CannotCreateFileError(path, errno);
  // The new file keeps the former file's permissions and owner, so a save changes no access.
  if (exists) {
    ::fchmod(fd.get(), st.st_mode & 07777);
    [[maybe_unused]] int ignored = ::fchown(fd.get(), st.st_uid, st.st_gid);
  }
  const bool written = WriteAll(fd.get(), data) && ::fsync(fd.get()) == 0;
  if (fd.Close() != 0 || !written) {
    ::unlink(temp.c_str());
    throw Error("Stream write error");
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw CannotCreateFileError(path, err);
  }
}

std::string SystemErrorText(int code) {
  char buf[256];
  // The GNU variant may return a static text instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text;
}

}  // namespace taldrum
