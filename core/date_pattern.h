// The date-time pattern language that names the message files and stamps the log lines.
#ifndef TALDRUM_CORE_DATE_PATTERN_H_
#define TALDRUM_CORE_DATE_PATTERN_H_

#include <array>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace taldrum {

/// A local date and time, broken down.
struct DateTime {
  int year = 1899;
  int month = 12;        // 1..12
  int day = 30;          // 1..31
  int hour = 0;          // 0..23
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int day_of_week = 6;   // 0 = Sunday .. 6 = Saturday
};

/// The calendar fields of a broken-down time as the C library fills it in, milliseconds 0; a leap
/// second stays within its minute, as second 59.
DateTime DateTimeOf(const std::tm& tm);

/// The locale's texts that patterns insert. Default-constructed it holds the fallbacks that apply
/// wherever the system gives no value.
struct LocaleValues {
  std::string date_separator = "/";  // may be empty: "/" then writes nothing
  std::string time_separator = ":";  // may be empty
  std::string short_date_format = "m/d/yy";
  std::string long_date_format = "mmmm d, yyyy";
  std::string short_time_format = "hh:mm";
  std::string long_time_format = "hh:mm:ss";
  std::string time_am = "am";
  std::string time_pm = "pm";
  std::array<std::string, 12> short_month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> long_month_names = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  std::array<std::string, 7> short_day_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string, 7> long_day_names = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                               "Thursday", "Friday", "Saturday"};
  /// Year of the era in the alternative calendar, as the system writes it with two digits
  /// (`four_digits` false) or four; unset or "" when the locale has no such calendar.
  std::function<std::string(const DateTime&, bool four_digits)> era_year;
  /// Era name in the alternative calendar for a "g" run of `count` letters; unset or "" for none.
  std::function<std::string(const DateTime&, int count)> era_name;
  /// Lead bytes of a double-byte code page; all false for a single-byte one.
  std::array<bool, 256> lead_bytes{};
};

/// The values of the process's locale (LC_TIME on POSIX, the thread locale's regional settings on
/// Windows), with the fallbacks above wherever a value cannot be had. In the "C" locale these are
/// exactly the fallbacks.
LocaleValues SystemLocaleValues();

/// One piece of a date-time pattern.
struct PatternToken {
  enum class Kind {
    kText,              // written as it is: quoted text, a character that is no field, a letter run
                        // that is no field, a double-byte character
    kDateSeparator,     // "/"
    kTimeSeparator,     // ":"
    kDesignator,        // "am/pm" or "a/p": `text` before noon, `other` from noon, as spelled
    kLocaleDesignator,  // "ampm": the locale's texts
    kField,             // `count` times `letter`
  };
  Kind kind = Kind::kText;
  std::string_view text;   // kText, kDesignator; a kField's run as written
  std::string_view other;  // kDesignator
  /// kField, in lower case: one of "ymdhnsztceg". An "m" after an "h" reads as "n"; "aaa" and
  /// "aaaa" read as "ddd" and "dddd".
  char letter = 0;
  size_t count = 0;
};

/// Reads a pattern token by token: the one reading that formatting and reading names back share.
/// `pattern` and `lead_bytes` must outlive it.
class PatternTokenizer {
 public:
  PatternTokenizer(std::string_view pattern, const std::array<bool, 256>& lead_bytes)
      : pattern_(pattern), lead_bytes_(lead_bytes) {}

  /// The next token into `token`; false at the end of the pattern.
  bool Next(PatternToken& token);

  /// Right after an "h" field: does the first "a" outside quotes, before any further "h", open an
  /// AM/PM designator?
  bool DesignatorAhead() const;

 private:
  bool IsLeadByte(char c) const { return lead_bytes_[static_cast<unsigned char>(c)]; }
  // Length of the character at `i`: a lead byte takes its trail byte along.
  size_t CharLength(size_t i) const;

  std::string_view pattern_;
  const std::array<bool, 256>& lead_bytes_;
  size_t i_ = 0;
  char previous_ = 0;  // the last field's letter, lower case; 0 for none
};

/// Formats `moment` by `pattern` ("c" when empty); the result is cut at 256 bytes. Never throws.
std::string FormatDatePattern(std::string_view pattern, const DateTime& moment,
                              const LocaleValues& locale);

}  // namespace taldrum

#endif  // TALDRUM_CORE_DATE_PATTERN_H_
