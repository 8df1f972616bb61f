/*
 * Finds stored messages: it lists the files that may hold them, narrows the list and searches
 * files for a text. ListMessageFiles walks the folder and keeps files whose relative name fits a
 * FileNameShape; SendersOf and SelectFiles work on such a list, the latter matching the names
 * again for their dates. LineScanner reads a file in blocks and calls back once per matching line,
 * numbered from 1. ReadLinesAround fetches the neighbourhood of a line number. A scanner reuses
 * its buffer from file to file, so one object serves one ScanFile call at a time.
 */
#include "core/message_search.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "core/error.h"
#include "core/platform.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace taldrum {

namespace {

namespace fs = std::filesystem;

constexpr size_t kBlock = 1 << 20;

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool SameNameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Fold(x) == Fold(y); });
}

bool IsSystemFile(std::string_view name) {
  for (const char* own :
       {"audit.log", "error.log", "taldrum.ini", "taldrum_service", "taldrum_application"}) {
    if (SameNameNoCase(name, own)) return true;
  }
  const auto ends_with = [&](std::string_view suffix) {
    return name.size() >= suffix.size() &&
           SameNameNoCase(name.substr(name.size() - suffix.size()), suffix);
  };
  return ends_with(".exe") || ends_with(".dll");
}

// Line ends in a block. With SSE2 (every x86-64), sixteen bytes at a time: a byte equal to LF
// adds one to its lane, and the lanes are summed before any can overflow.
uint64_t CountLineEnds(const char* data, size_t size) {
  uint64_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i line_end = _mm_set1_epi8('\n');
  while (i + 16 <= size) {
    __m128i lanes = _mm_setzero_si128();
    for (int round = 0; round < 255 && i + 16 <= size; ++round, i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, line_end));
    }
    // Adds the eight lanes of each half into one number per half, at most 8 * 255 = 2040, so
    // reading the low 32 bits of each is enough.
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<uint64_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; i < size; ++i) count += data[i] == '\n';
  return count;
}

// A key that orders moments: yyyymmddhhnnss.
long long Key(int year, int month, int day, int hour, int minute, int second) {
  // Two decimal digits per field: 2024-12-14 09:05:07 gives 20241214090507, which needs more than
  // 32 bits. Comparing keys compares moments as long as the fields below the year stay under 100.
  return ((((static_cast<long long>(year) * 100 + month) * 100 + day) * 100 + hour) * 100 +
          minute) *
             100 +
         second;
}

long long Key(const DateTime& t) { return Key(t.year, t.month, t.day, t.hour, t.minute, t.second); }

// The first and the last moment a file's name allows: the fields it names, and below the first
// field it leaves out, everything.
std::pair<long long, long long> NamedRange(const NamedFile& named) {
  const int fields[] = {named.year, named.month, named.day, named.hour, named.minute, named.second};
  const int lowest[] = {0, 1, 1, 0, 0, 0};
  const int highest[] = {9999, 12, 31, 23, 59, 59};
  int first[6];
  int last[6];
  bool open = false;
  // A negative field is one the name leaves out, and from there on the range is open even if a
  // later field is known. Year 2024 and month 12 without a day give 20241201000000 to
  // 20241231235959. Day 31 does no harm in shorter months, as the keys are only compared as
  // numbers.
  for (int i = 0; i < 6; ++i) {
    open = open || fields[i] < 0;
    first[i] = open ? lowest[i] : fields[i];
    last[i] = open ? highest[i] : fields[i];
  }
  return {Key(first[0], first[1], first[2], first[3], first[4], first[5]),
          Key(last[0], last[1], last[2], last[3], last[4], last[5])};
}

// Dotted addresses in numeric order; other texts after them, as text.
bool AddressLess(const std::string& a, const std::string& b) {
  const auto parts = [](const std::string& s) {
    unsigned p[4] = {};
    const bool ok = std::sscanf(s.c_str(), "%u.%u.%u.%u", &p[0], &p[1], &p[2], &p[3]) == 4;
    return std::make_tuple(!ok, p[0], p[1], p[2], p[3], s);
  };
  return parts(a) < parts(b);
}

}  // namespace

std::vector<StoredFile> ListMessageFiles(const std::string& directory, const FileNameShape& shape) {
  std::vector<StoredFile> files;
  std::string trimmed = directory;
  while (trimmed.size() > 1 && IsPathDelimiter(trimmed.back())) trimmed.pop_back();
  const fs::path base(trimmed);
  std::error_code error;
  fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, error);
  if (error) return files;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    // An error during the walk ends it, and the files found so far are still returned; a folder
    // that cannot be opened at the start gives an empty list.
    if (error) break;
    const fs::directory_entry& entry = *it;
    std::error_code entry_error;
    const std::string name = entry.path().filename().string();
    // Tested first because is_directory() and is_regular_file() follow links and would take a link
    // for its target.
    if (entry.is_symlink(entry_error)) {
      if (entry.is_directory(entry_error)) it.disable_recursion_pending();
      continue;
    }
    if (entry.is_directory(entry_error)) {
      if (it.depth() == 0 && SameNameNoCase(name, "lang")) it.disable_recursion_pending();
      continue;
    }
    if (!entry.is_regular_file(entry_error)) continue;
    if (it.depth() == 0 && IsSystemFile(name)) continue;
    StoredFile file;
    file.relative = entry.path().lexically_relative(base).generic_string();
    const std::optional<NamedFile> named = shape.Match(file.relative);
    if (!named) continue;
    file.path = entry.path().string();
    file.host = named->host;
    file.size = entry.file_size(entry_error);
    // On failure file_size() returns the largest value of its type, which would spoil a total; the
    // file stays in the list with size 0.
    if (entry_error) file.size = 0;
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(),
            [](const StoredFile& a, const StoredFile& b) { return a.relative < b.relative; });
  return files;
}

std::vector<std::string> SendersOf(const std::vector<StoredFile>& files) {
  std::vector<std::string> hosts;
  for (const StoredFile& file : files) {
    if (!file.host.empty()) hosts.push_back(file.host);
  }
  std::sort(hosts.begin(), hosts.end(), AddressLess);
  // unique() drops equal neighbours only, so the sort has to come first.
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

std::vector<StoredFile> SelectFiles(const std::vector<StoredFile>& files,
                                    const FileNameShape& shape, const SearchQuery& query) {
  const long long from = query.from ? Key(*query.from) : Key(0, 0, 0, 0, 0, 0);
  const long long to = query.to ? Key(*query.to) : Key(9999, 12, 31, 23, 59, 59);
  std::vector<StoredFile> selected;
  for (const StoredFile& file : files) {
    if (!query.host.empty() && file.host != query.host) continue;
    const std::optional<NamedFile> named = shape.Match(file.relative);
    if (!named) continue;
    if (named->year >= 0) {
      const auto [first, last] = NamedRange(*named);
      // The file stays when its range and the query's overlap, ends included. With a query from
      // 2024-12-14 09:00:00 on, a name for 2024-12-13 ends at 20241213235959, below
      // 20241214090000, and is dropped; a name for the whole of 2024-12 stays.
      if (last < from || first > to) continue;
    } else if (query.from) {
      // Without a date in the name only the last change tells: a file untouched since before the
      // range holds nothing of it. When it began is not known, so the range's end selects none.
      std::error_code error;
      const auto changed = fs::last_write_time(file.path, error);
      if (!error) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::file_clock::to_sys(changed).time_since_epoch());
        if (Key(LocalTimeOf(seconds.count())) < from) continue;
      }
    }
    selected.push_back(file);
  }
  return selected;
}

LineScanner::LineScanner(std::string text, bool match_case)
    : text_(std::move(text)), match_case_(match_case) {
  folded_ = text_;
  if (!match_case_) {
    for (char& c : folded_) c = Fold(c);
  }
}

bool LineScanner::EqualAt(const char* at) const {
  const size_t m = folded_.size();
  if (match_case_) return std::memcmp(at, folded_.data(), m) == 0;
  for (size_t k = 0; k < m; ++k) {
    if (Fold(at[k]) != folded_[k]) return false;
  }
  return true;
}

// Candidates are the places where the text's first and last bytes both stand, sixteen places at
// a time; only those are compared in full. Letters are compared with their case bit set when case
// does not count, which lets a few non-letters through to the full comparison.
size_t LineScanner::Find(std::string_view haystack, size_t from) const {
  const size_t m = folded_.size();
  // An empty text finds nothing, and the length test keeps the subtraction below from wrapping.
  if (m == 0 || haystack.size() < m) return std::string_view::npos;
  const char* data = haystack.data();
  const size_t last_start = haystack.size() - m;  // the last place the text can start
  size_t i = from;
  const auto is_letter = [](char c) { return c >= 'a' && c <= 'z'; };
  const char first = folded_[0];
  const char last = folded_[m - 1];
#if defined(__SSE2__)
  const __m128i want_first = _mm_set1_epi8(first);
  const __m128i want_last = _mm_set1_epi8(last);
  // The case bit is set just for letters: 'K' (0x4B) becomes 'k' (0x6B). Set for '_' (0x5F) it
  // would give 0x7F, and real matches would be lost.
  const __m128i fold_first = _mm_set1_epi8(!match_case_ && is_letter(first) ? 0x20 : 0);
  const __m128i fold_last = _mm_set1_epi8(!match_case_ && is_letter(last) ? 0x20 : 0);
  // The second load ends at byte i + m + 14. The condition keeps i at or below last_start - 15, so
  // that byte is at most the last one of the haystack.
  for (; i + 16 <= last_start + 1; i += 16) {
    const __m128i a =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), fold_first);
    const __m128i b = _mm_or_si128(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + m - 1)), fold_last);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(a, want_first), _mm_cmpeq_epi8(b, want_last))));
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(std::countr_zero(mask));
      if (EqualAt(data + at)) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last_start; ++i) {
    if (EqualAt(data + i)) return i;
  }
  return std::string_view::npos;
}

bool LineScanner::ScanLines(std::string_view block, uint64_t& line, const Hit& hit) {
  size_t counted = 0;  // line ends before this position are in `line`
  size_t pos = 0;
  // After a hit the search goes on behind that line's end, so a line is reported once however
  // often the text stands in it. For "b" in "a\nb\r\nc\n" with `line` at 0, one line end precedes
  // the match, the callback gets 2 and "b", and `line` leaves as 3.
  while (pos < block.size()) {
    const size_t found = Find(block, pos);
    if (found == std::string_view::npos) break;
    const size_t before = found == 0 ? std::string_view::npos : block.rfind('\n', found - 1);
    const size_t start = before == std::string_view::npos ? 0 : before + 1;
    line += CountLineEnds(block.data() + counted, start - counted);
    size_t end = block.find('\n', found);
    if (end == std::string_view::npos) end = block.size();
    std::string_view text = block.substr(start, end - start);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // The view points into the scanned block, so the callback must copy what it wants to keep:
    // ScanFile moves or refills its buffer afterwards. Returning false stops the search.
    if (!hit(line + 1, text)) return false;
    pos = end + 1;
    counted = std::min(pos, block.size());
    if (end < block.size()) ++line;
  }
  line += CountLineEnds(block.data() + counted, block.size() - counted);
  return true;
}

bool LineScanner::ScanBytes(std::string_view bytes, const Hit& hit) {
  uint64_t line = 0;
  return ScanLines(bytes, line, hit);
}

// False means that the file could not be opened or that reading failed; a stop request or a
// callback that returns false still gives true.
bool LineScanner::ScanFile(const std::string& path, const Hit& hit, const std::atomic<bool>& stop,
                           std::atomic<uint64_t>* bytes_read) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::setvbuf(file, nullptr, _IONBF, 0);
  if (buffer_.size() < kBlock) buffer_.resize(kBlock);
  uint64_t line = 0;
  size_t kept = 0;  // bytes of an unfinished line at the buffer's start
  bool ok = true;
  for (;;) {
    if (stop) break;
    // With a full buffer fread would be asked for zero bytes, and its 0 would pass for the end of
    // the file.
    if (kept == buffer_.size()) buffer_.resize(buffer_.size() * 2);  // a line longer than a block
    const size_t n = std::fread(buffer_.data() + kept, 1, buffer_.size() - kept, file);
    if (bytes_read != nullptr) *bytes_read += n;
    if (n == 0) {
      ok = !std::ferror(file);
      // The last line may lack its line end.
      if (kept > 0) ScanLines(std::string_view(buffer_.data(), kept), line, hit);
      break;
    }
    const std::string_view filled(buffer_.data(), kept + n);
    const size_t last_end = filled.rfind('\n');
    // Only whole lines go to ScanLines, so a text cut by the block's edge is not missed. The
    // unfinished rest moves to the front and the next read joins on to it.
    if (last_end == std::string_view::npos) {
      kept += n;
      continue;
    }
    if (!ScanLines(filled.substr(0, last_end + 1), line, hit)) break;
    kept = filled.size() - (last_end + 1);
    std::memmove(buffer_.data(), buffer_.data() + last_end + 1, kept);
  }
  std::fclose(file);
  return ok;
}

FileExcerpt ReadLinesAround(const std::string& path, uint64_t line, uint64_t context) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    // The system's own words for why, as the settings' reader gives them.
    if (!ReadWholeFile(path)) throw FileError(2);
    throw Error("Cannot open file \"" + path + "\"");
  }
  FileExcerpt excerpt;
  excerpt.first_line = line > context ? line - context : 1;
  const uint64_t last_line = line + context;
  std::vector<char> buffer(kBlock);
  uint64_t current = 1;  // the line the next byte belongs to
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
    if (n == 0) break;
    const char* at = buffer.data();
    const char* end = at + n;
    while (at < end && current <= last_line) {
      const char* line_end = static_cast<const char*>(std::memchr(at, '\n', end - at));
      const char* next = line_end == nullptr ? end : line_end + 1;
      if (current >= excerpt.first_line) excerpt.text.append(at, next);
      // A line that runs past the block leaves `current` unchanged, so its next piece is treated
      // under the same number.
      if (line_end != nullptr) ++current;
      at = next;
    }
    if (current > last_line) {
      // Something follows when the block goes on or another can be read.
      excerpt.whole = at == end && std::fgetc(file) == EOF;
      break;
    }
  }
  std::fclose(file);
  if (excerpt.first_line > 1) excerpt.whole = false;
  return excerpt;
}

}  // namespace taldrum
