#include "core/date_pattern.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace taldrum {
namespace {

constexpr size_t kMaxResult = 256;

// The result lives in a fixed buffer, so a pattern costs one allocation: the returned string.
class Output {
 public:
  bool Full() const { return size_ == kMaxResult; }

  void Append(char c) {
    if (size_ < kMaxResult) buffer_[size_++] = c;
  }

  void Append(std::string_view text) {
    size_t n = std::min(text.size(), kMaxResult - size_);
    if (n == 0) return;  // an empty view may carry no buffer at all
    std::memcpy(buffer_ + size_, text.data(), n);
    size_ += n;
  }

  // Decimal, with leading zeros up to `min_width` digits.
  void AppendNumber(long long value, int min_width) {
    if (value < 0) {
      Append('-');
      value = -value;
    }
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    int length = static_cast<int>(end - digits);
    for (int i = length; i < min_width; ++i) Append('0');
    Append(std::string_view(digits, length));
  }

  std::string Take() const { return std::string(buffer_, size_); }

 private:
  char buffer_[kMaxResult];
  size_t size_ = 0;
};

bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool IsQuote(char c) { return c == '\'' || c == '"'; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool StartsWithDesignator(std::string_view text) {
  return StartsWithNoCase(text, "am/pm") || StartsWithNoCase(text, "a/p") ||
         StartsWithNoCase(text, "ampm");
}

// Out-of-range fields of a hand-made DateTime write nothing rather than read past the tables.
template <size_t N>
std::string_view Name(const std::array<std::string, N>& names, long long index) {
  if (index < 0 || static_cast<unsigned long long>(index) >= N) return {};
  return names[index];
}

class Formatter {
 public:
  Formatter(const DateTime& moment, const LocaleValues& locale, Output& out)
      : moment_(moment), locale_(locale), out_(out) {}

  // `nested` marks a locale pattern inserted by "c", "ddddd" or "t": those insert nothing there.
  void Format(std::string_view pattern, bool nested);

 private:
  bool IsLeadByte(char c) const { return locale_.lead_bytes[static_cast<unsigned char>(c)]; }
  // Length of the character at `i`: a lead byte takes its trail byte along.
  size_t CharLength(std::string_view pattern, size_t i) const {
    return IsLeadByte(pattern[i]) ? std::min<size_t>(2, pattern.size() - i) : 1;
  }
  bool LookAheadFindsDesignator(std::string_view pattern, size_t i) const;
  void Insert(std::string_view pattern, bool nested) {
    if (!nested) Format(pattern, true);
  }

  const DateTime& moment_;
  const LocaleValues& locale_;
  Output& out_;
};

// From the character after a run of "h": does the first "a" outside quotes, before any further
// "h", open an AM/PM designator?
bool Formatter::LookAheadFindsDesignator(std::string_view pattern, size_t i) const {
  bool in_quotes = false;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (IsLeadByte(c)) {
      i += CharLength(pattern, i);
      continue;
    }
    char letter = Lower(c);
    if (letter == 'h') return false;
    if (IsQuote(c)) {
      in_quotes = !in_quotes;
    } else if (letter == 'a' && !in_quotes) {
      return StartsWithDesignator(pattern.substr(i));
    }
    ++i;
  }
  return false;
}

void Formatter::Format(std::string_view pattern, bool nested) {
  char previous = 0;  // lower case; 0 for none
  bool twelve_hour = false;
  size_t i = 0;
  while (i < pattern.size() && !out_.Full()) {
    char c = pattern[i];
    if (IsLeadByte(c)) {
      size_t length = CharLength(pattern, i);
      out_.Append(pattern.substr(i, length));
      i += length;
      previous = 0;
      continue;
    }
    if (!IsLetter(c)) {
      if (IsQuote(c)) {
        size_t end = i + 1;
        while (end < pattern.size() && pattern[end] != c) end += CharLength(pattern, end);
        end = std::min(end, pattern.size());
        out_.Append(pattern.substr(i + 1, end - i - 1));
        i = end + 1;
      } else {
        if (c == '/') {
          out_.Append(locale_.date_separator);
        } else if (c == ':') {
          out_.Append(locale_.time_separator);
        } else {
          out_.Append(c);
        }
        ++i;
      }
      continue;
    }

    char letter = Lower(c);
    if (letter == 'a') {
      std::string_view rest = pattern.substr(i);
      bool before_noon = moment_.hour < 12;
      if (StartsWithNoCase(rest, "am/pm")) {
        out_.Append(rest.substr(before_noon ? 0 : 3, 2));
        twelve_hour = true;
        i += 5;
      } else if (StartsWithNoCase(rest, "a/p")) {
        out_.Append(rest[before_noon ? 0 : 2]);
        twelve_hour = true;
        i += 3;
      } else if (StartsWithNoCase(rest, "ampm")) {
        out_.Append(before_noon ? locale_.time_am : locale_.time_pm);
        twelve_hour = true;
        i += 4;
      } else if (StartsWithNoCase(rest, "aaaa")) {
        out_.Append(Name(locale_.long_day_names, moment_.day_of_week));
        i += 4;
      } else if (StartsWithNoCase(rest, "aaa")) {
        out_.Append(Name(locale_.short_day_names, moment_.day_of_week));
        i += 3;
      } else {
        out_.Append(c);
        ++i;
      }
      previous = 'a';
      continue;
    }

    size_t count = 1;
    while (i + count < pattern.size() && pattern[i + count] == c) ++count;
    if (letter == 'm' && previous == 'h') letter = 'n';
    previous = letter;
    std::string_view run = pattern.substr(i, count);
    i += count;

    switch (letter) {
      case 'y':
        if (count <= 2) {
          out_.AppendNumber(std::abs(moment_.year % 100), 2);
        } else {
          out_.AppendNumber(moment_.year, 4);
        }
        break;
      case 'm':
        if (count <= 2) {
          out_.AppendNumber(moment_.month, static_cast<int>(count));
        } else {
          out_.Append(Name(count == 3 ? locale_.short_month_names : locale_.long_month_names,
                           static_cast<long long>(moment_.month) - 1));
        }
        break;
      case 'd':
        if (count <= 2) {
          out_.AppendNumber(moment_.day, static_cast<int>(count));
        } else if (count == 3) {
          out_.Append(Name(locale_.short_day_names, moment_.day_of_week));
        } else if (count == 4) {
          out_.Append(Name(locale_.long_day_names, moment_.day_of_week));
        } else {
          Insert(count == 5 ? locale_.short_date_format : locale_.long_date_format, nested);
        }
        break;
      case 'h': {
        if (LookAheadFindsDesignator(pattern, i)) twelve_hour = true;
        int hour = moment_.hour;
        if (twelve_hour) {
          hour %= 12;
          if (hour == 0) hour = 12;
        }
        out_.AppendNumber(hour, count >= 2 ? 2 : 1);
        break;
      }
      case 'n':
        out_.AppendNumber(moment_.minute, count >= 2 ? 2 : 1);
        break;
      case 's':
        out_.AppendNumber(moment_.second, count >= 2 ? 2 : 1);
        break;
      case 'z':
        out_.AppendNumber(moment_.millisecond, static_cast<int>(std::min<size_t>(count, 3)));
        break;
      case 't':
        Insert(count == 1 ? locale_.short_time_format : locale_.long_time_format, nested);
        break;
      case 'c':
        if (!nested) {
          Format(locale_.short_date_format, true);
          if (moment_.hour != 0 || moment_.minute != 0 || moment_.second != 0) {
            out_.Append(' ');
            Format(locale_.long_time_format, true);
          }
        }
        break;
      case 'e':
        if (locale_.era_year) {
          std::string year = locale_.era_year(moment_, count >= 3);
          std::string_view text = year;
          if (count == 1 && !text.empty() && text[0] == '0') text.remove_prefix(1);
          out_.Append(text);
        }
        break;
      case 'g':
        if (locale_.era_name) out_.Append(locale_.era_name(moment_, static_cast<int>(count)));
        break;
      default:
        out_.Append(run);
        break;
    }
  }
}

}  // namespace

DateTime DateTimeOf(const std::tm& tm) {
  DateTime moment;
  moment.year = tm.tm_year + 1900;
  moment.month = tm.tm_mon + 1;
  moment.day = tm.tm_mday;
  moment.hour = tm.tm_hour;
  moment.minute = tm.tm_min;
  moment.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  moment.day_of_week = tm.tm_wday;
  return moment;
}

std::string FormatDatePattern(std::string_view pattern, const DateTime& moment,
                              const LocaleValues& locale) {
  Output out;
  Formatter(moment, locale, out).Format(pattern.empty() ? "c" : pattern, false);
  return out.Take();
}

}  // namespace taldrum
