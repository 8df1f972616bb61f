/*
 * Writes a date and time by a pattern such as "yyyy-mm-dd hh:nn". PatternTokenizer cuts the
 * pattern into literal text, separators, day-half designators and fields; Formatter turns each
 * token into text from the moment and the locale and collects it in an Output. Some fields stand
 * for a whole locale pattern, which Formatter runs through a second tokenizer, one level deep. The
 * meaning of a token can depend on its neighbours: an "m" after an hour is minutes, and a
 * designator further on makes the hour a 12-hour one.
 */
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
    // The sign doesn't count towards the width: -5 with a width of 4 gives "-0005".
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

// Changes ASCII letters only, so matching doesn't depend on the C locale.
char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool IsQuote(char c) { return c == '\'' || c == '"'; }

// Only `text` is lowered, so `prefix` must be given in lower case.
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
  // The sign is tested first because the cast would turn a negative index into a huge one. Month 0
  // arrives here as -1.
  if (index < 0 || static_cast<unsigned long long>(index) >= N) return {};
  return names[index];
}

// Holds references only, so the moment, the locale and the output must outlive it.
class Formatter {
 public:
  Formatter(const DateTime& moment, const LocaleValues& locale, Output& out)
      : moment_(moment), locale_(locale), out_(out) {}

  // `nested` marks a locale pattern inserted by "c", "ddddd" or "t": those insert nothing there.
  void Format(std::string_view pattern, bool nested);

 private:
  void WriteField(const PatternToken& field, bool nested, bool twelve_hour);
  void Insert(std::string_view pattern, bool nested) {
    // Without this stop, a short date format that itself contains "ddddd" would insert itself
    // without end.
    if (!nested) Format(pattern, true);
  }

  const DateTime& moment_;
  const LocaleValues& locale_;
  Output& out_;
};

void Formatter::Format(std::string_view pattern, bool nested) {
  PatternTokenizer tokens(pattern, locale_.lead_bytes);
  PatternToken token;
  // Local to the call, so a designator inside an inserted locale pattern doesn't change the hours
  // of the pattern around it.
  bool twelve_hour = false;  // once a designator is seen or looked ahead to, for the rest
  while (!out_.Full() && tokens.Next(token)) {
    switch (token.kind) {
      case PatternToken::Kind::kText:
        out_.Append(token.text);
        break;
      case PatternToken::Kind::kDateSeparator:
        out_.Append(locale_.date_separator);
        break;
      case PatternToken::Kind::kTimeSeparator:
        out_.Append(locale_.time_separator);
        break;
      case PatternToken::Kind::kDesignator:
        out_.Append(moment_.hour < 12 ? token.text : token.other);
        twelve_hour = true;
        break;
      case PatternToken::Kind::kLocaleDesignator:
        out_.Append(moment_.hour < 12 ? locale_.time_am : locale_.time_pm);
        twelve_hour = true;
        break;
      case PatternToken::Kind::kField:
        // The hour is written before its designator is reached, hence the look ahead: at 15:04,
        // "h:nn am/pm" must already write 3 here.
        if (token.letter == 'h' && tokens.DesignatorAhead()) twelve_hour = true;
        WriteField(token, nested, twelve_hour);
        break;
    }
  }
}

void Formatter::WriteField(const PatternToken& field, bool nested, bool twelve_hour) {
  const size_t count = field.count;
  switch (field.letter) {
    case 'y':
      if (count <= 2) {
        // One "y" gives two digits as well: 2007 becomes "07". abs() keeps a minus sign out of the
        // short form.
        out_.AppendNumber(std::abs(moment_.year % 100), 2);
      } else {
        out_.AppendNumber(moment_.year, 4);
      }
      break;
    case 'm':
      if (count <= 2) {
        // The letter count is the minimum width: March is "3" for "m" and "03" for "mm".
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
        // Used as an index without a shift, unlike the month: DateTimeOf takes it from tm_wday,
        // where 0 is Sunday.
        out_.Append(Name(locale_.short_day_names, moment_.day_of_week));
      } else if (count == 4) {
        out_.Append(Name(locale_.long_day_names, moment_.day_of_week));
      } else {
        Insert(count == 5 ? locale_.short_date_format : locale_.long_date_format, nested);
      }
      break;
    case 'h': {
      int hour = moment_.hour;
      if (twelve_hour) {
        // Maps 0 and 12 to 12, and 13 to 1.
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
      // Sets a minimum width and cuts nothing off: 7 ms is "7" for "z" and "007" for "zzz", while
      // 45 ms is "45" even for "z". More than three letters add no zeros.
      out_.AppendNumber(moment_.millisecond, static_cast<int>(std::min<size_t>(count, 3)));
      break;
    case 't':
      Insert(count == 1 ? locale_.short_time_format : locale_.long_time_format, nested);
      break;
    case 'c':
      if (!nested) {
        Format(locale_.short_date_format, true);
        // At midnight to the second, only the date is written; milliseconds alone don't bring the
        // time in.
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
        // A single "e" drops one leading zero, so "07" becomes "7".
        if (count == 1 && !text.empty() && text[0] == '0') text.remove_prefix(1);
        out_.Append(text);
      }
      break;
    case 'g':
      if (locale_.era_name) out_.Append(locale_.era_name(moment_, static_cast<int>(count)));
      break;
  }
}

}  // namespace

// A double-byte character counts as two bytes, but a lead byte at the very end as one, so callers
// never step past the pattern.
size_t PatternTokenizer::CharLength(size_t i) const {
  return IsLeadByte(pattern_[i]) ? std::min<size_t>(2, pattern_.size() - i) : 1;
}

// Takes the next token and moves on by at least one byte, so a loop over it ends. Token texts are
// slices of the pattern, not copies, and are valid only as long as it is.
bool PatternTokenizer::Next(PatternToken& token) {
  if (i_ >= pattern_.size()) return false;
  token = PatternToken();
  const char c = pattern_[i_];
  // Tested before anything else: the second byte of such a character can have the value of an
  // ASCII letter or quote and must not be read as one.
  if (IsLeadByte(c)) {
    const size_t length = CharLength(i_);
    token.text = pattern_.substr(i_, length);
    i_ += length;
    // Ends the reach of an earlier "h", so a following "m" is the month. Separators and quoted
    // text leave it alone, which is why the "m" in "h:m" is minutes.
    previous_ = 0;
    return true;
  }
  if (!IsLetter(c)) {
    if (IsQuote(c)) {
      size_t end = i_ + 1;
      while (end < pattern_.size() && pattern_[end] != c) end += CharLength(end);
      end = std::min(end, pattern_.size());
      // Only the quote character that opened the text closes it, so the other kind can stand
      // inside.
      token.text = pattern_.substr(i_ + 1, end - i_ - 1);
      i_ = end + 1;  // past an unclosed quote's end: the pattern is over
    } else {
      if (c == '/') {
        token.kind = PatternToken::Kind::kDateSeparator;
      } else if (c == ':') {
        token.kind = PatternToken::Kind::kTimeSeparator;
      } else {
        token.text = pattern_.substr(i_, 1);
      }
      ++i_;
    }
    return true;
  }

  const std::string_view rest = pattern_.substr(i_);
  if (Lower(c) == 'a') {
    previous_ = 'a';
    if (StartsWithNoCase(rest, "am/pm")) {
      token.kind = PatternToken::Kind::kDesignator;
      // Taken from the pattern itself, so its case is kept: "AM/PM" writes "PM", "am/pm" writes
      // "pm".
      token.text = rest.substr(0, 2);
      token.other = rest.substr(3, 2);
      i_ += 5;
    } else if (StartsWithNoCase(rest, "a/p")) {
      token.kind = PatternToken::Kind::kDesignator;
      token.text = rest.substr(0, 1);
      token.other = rest.substr(2, 1);
      i_ += 3;
    } else if (StartsWithNoCase(rest, "ampm")) {
      token.kind = PatternToken::Kind::kLocaleDesignator;
      i_ += 4;
    } else if (StartsWithNoCase(rest, "aaa")) {
      // "aaa" and "aaaa" become the day-name fields "ddd" and "dddd". A fifth "a" is left for the
      // next call.
      token.count = StartsWithNoCase(rest, "aaaa") ? 4 : 3;
      token.kind = PatternToken::Kind::kField;
      token.letter = 'd';
      token.text = rest.substr(0, token.count);
      i_ += token.count;
    } else {
      token.text = rest.substr(0, 1);
      ++i_;
    }
    return true;
  }

  // A run must repeat the same case: "Mm" is two fields of one letter, not one of two.
  size_t count = 1;
  while (count < rest.size() && rest[count] == c) ++count;
  char letter = Lower(c);
  // Stored as 'n' below, so only the first "m" after an hour is minutes; in "h:m m" the second is
  // the month again.
  if (letter == 'm' && previous_ == 'h') letter = 'n';
  previous_ = letter;
  token.text = rest.substr(0, count);
  i_ += count;
  // Other letters stay literal text, but they have replaced `previous_` too, so "h x m" ends with
  // the month.
  if (std::string_view("ymdhnsztceg").find(letter) != std::string_view::npos) {
    token.kind = PatternToken::Kind::kField;
    token.letter = letter;
    token.count = count;
  }
  return true;
}

// Says whether the hour field just read belongs to a 12-hour time. The search starts behind that
// field and stops at the next "h", which makes a search of its own. The first unquoted "a" settles
// the answer, even if a designator follows later.
bool PatternTokenizer::DesignatorAhead() const {
  bool in_quotes = false;
  size_t i = i_;
  while (i < pattern_.size()) {
    const char c = pattern_[i];
    if (IsLeadByte(c)) {
      i += CharLength(i);
      continue;
    }
    const char letter = Lower(c);
    if (letter == 'h') return false;
    if (IsQuote(c)) {
      in_quotes = !in_quotes;
    } else if (letter == 'a' && !in_quotes) {
      return StartsWithDesignator(pattern_.substr(i));
    }
    ++i;
  }
  return false;
}

DateTime DateTimeOf(const std::tm& tm) {
  DateTime moment;
  moment.year = tm.tm_year + 1900;
  moment.month = tm.tm_mon + 1;
  moment.day = tm.tm_mday;
  moment.hour = tm.tm_hour;
  moment.minute = tm.tm_min;
  // std::tm allows 60 for a leap second, which is shown as 59.
  moment.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  moment.day_of_week = tm.tm_wday;
  return moment;
}

std::string FormatDatePattern(std::string_view pattern, const DateTime& moment,
                              const LocaleValues& locale) {
  Output out;
  // An empty pattern means "c": the locale's short date, with the long time unless it is midnight.
  Formatter(moment, locale, out).Format(pattern.empty() ? "c" : pattern, false);
  return out.Take();
}

}  // namespace taldrum
