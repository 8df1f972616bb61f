/*
 * Turns the C library's LC_TIME formats and names into the patterns and texts of LocaleValues.
 * SystemLocaleValues settles whether a locale was chosen, loads it and collects its texts;
 * LocaleValuesFromItems then works on those strings alone, so it can run without an installed
 * locale. Formats are first split into tokens, whose order, padding and literals decide the
 * pattern and its separator. The values start out as fallbacks and a step overwrites only what it
 * could read, so an odd format leaves them standing.
 */
#include "core/locale-posix.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace taldrum {
namespace {

// One conversion of a strftime format, or a piece of literal text between conversions.
struct FormatToken {
  char conversion = 0;  // 0 for literal text
  bool padded = true;   // "%-d", "%_d", "%e", "%k" and "%l" write no leading zero
  std::string literal;
};

// Splits a strftime format into tokens. The composite conversions a locale may use (%D, %F, %T,
// %R, and %r for the locale's own 12-hour form) are replaced by their parts, one level deep.
void Tokenize(std::string_view format, std::string_view ampm_format, bool expand,
              std::vector<FormatToken>& tokens) {
  auto add_literal = [&tokens](char c) {
    // Neighbouring characters, "%%" included, gather in one literal token until the next
    // conversion starts a new one.
    if (tokens.empty() || tokens.back().conversion != 0) tokens.emplace_back();
    tokens.back().literal += c;
  };
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i++];
    if (c != '%') {
      add_literal(c);
      continue;
    }
    bool padded = true;
    // Flags, width and the E or O modifier are skipped so that "%-d" and "%Om" come out as 'd' and
    // 'm'. Of these, only '-' and '_' leave a trace, as a missing leading zero.
    while (i < format.size() &&
           std::string_view("_-0^#").find(format[i]) != std::string_view::npos) {
      if (format[i] == '-' || format[i] == '_') padded = false;
      ++i;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    if (i < format.size() && (format[i] == 'E' || format[i] == 'O')) ++i;
    // A format that ends inside a conversion, such as a lone "%", simply loses that piece.
    if (i >= format.size()) break;
    char conversion = format[i++];
    std::string_view composite;
    switch (conversion) {
      case '%':
        add_literal('%');
        continue;
      case 'n':
        add_literal('\n');
        continue;
      case 't':
        add_literal('\t');
        continue;
      case 'D':
        composite = "%m/%d/%y";
        break;
      case 'F':
        composite = "%Y-%m-%d";
        break;
      case 'T':
        composite = "%H:%M:%S";
        break;
      case 'R':
        composite = "%H:%M";
        break;
      case 'r':
        composite = ampm_format;
        break;
      case 'e':
      case 'k':
      case 'l':
        padded = false;
        break;
      default:
        break;
    }
    // With an empty `ampm_format`, "%r" has no parts and goes on as a plain 'r' token. A date
    // format is then rejected for it, and a time format has no hour to offer.
    if (!composite.empty()) {
      // A composite within a composite, as when T_FMT_AMPM itself holds "%r", becomes a '?' token;
      // expanding it again would never end.
      if (expand)
        Tokenize(composite, ampm_format, false, tokens);
      else
        tokens.push_back({'?', true, {}});
      continue;
    }
    tokens.push_back({conversion, padded, {}});
  }
}

std::vector<FormatToken> Tokenize(std::string_view format, std::string_view ampm_format) {
  std::vector<FormatToken> tokens;
  Tokenize(format, ampm_format, true, tokens);
  return tokens;
}

// The literal text between tokens `from` and `to`.
std::string LiteralBetween(const std::vector<FormatToken>& tokens, size_t from, size_t to) {
  std::string text;
  // Conversion tokens have an empty literal and add nothing. When `to` does not lie behind `from`,
  // the result is "".
  for (size_t i = from + 1; i < to; ++i) text += tokens[i].literal;
  return text;
}

// Rewrites a date format as the short pattern and picks the long one by the order of its fields.
// "%d.%m.%Y" gives "dd/mm/yyyy", the order "dmy" and the separator "."; the '/' in the pattern is
// only the place where date_separator is written. Nothing in `values` changes until all three
// fields are found, so a rejected format leaves every fallback in place.
void ApplyDateFormat(std::string_view date_format, LocaleValues& values) {
  std::vector<FormatToken> tokens = Tokenize(date_format, {});
  std::string order;  // 'd', 'm', 'y' as they stand
  std::vector<size_t> positions;
  std::string pattern;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const FormatToken& token = tokens[i];
    if (token.conversion == 0) continue;
    char field;
    std::string_view part;
    switch (token.conversion) {
      case 'd':
      case 'e':
        field = 'd';
        part = token.padded ? "dd" : "d";
        break;
      case 'm':
        field = 'm';
        part = token.padded ? "mm" : "m";
        break;
      case 'y':
        field = 'y';
        part = "yy";
        break;
      case 'Y':
        field = 'y';
        part = "yyyy";
        break;
      default:
        return;  // a format with other conversions has no plain order
    }
    if (order.find(field) != std::string::npos) return;
    if (!pattern.empty()) pattern += '/';
    pattern += part;
    order += field;
    positions.push_back(i);
  }
  // Repeated fields and other conversions have been turned away above, so three fields mean day,
  // month and year once each, and positions[0] to positions[2] exist below.
  if (order.size() != 3) return;
  values.short_date_format = pattern;
  if (order == "dmy") {
    values.long_date_format = "d mmmm yyyy";
  } else if (order == "ymd") {
    values.long_date_format = "yyyy mmmm d";
  }  // "mdy" and the rare others keep "mmmm d, yyyy"

  std::string first = LiteralBetween(tokens, positions[0], positions[1]);
  std::string second = LiteralBetween(tokens, positions[1], positions[2]);
  // The separator must be the same single byte in both gaps: "%d.%m/%Y" keeps the fallback,
  // although its order has already been taken over.
  if (first.size() == 1 && first == second) values.date_separator = first;
}

// Takes only the hour's padding, the 12- or 24-hour clock, the designator's side and the separator
// from the format. Seconds go into the long pattern whether or not the format has them: "%k:%M"
// gives "h:mm" and "h:mm:ss".
void ApplyTimeFormat(std::string_view time_format, std::string_view ampm_format,
                     LocaleValues& values) {
  std::vector<FormatToken> tokens = Tokenize(time_format, ampm_format);
  // An index equal to tokens.size() means "not found"; the first token of each kind wins.
  size_t hour = tokens.size(), minute = tokens.size(), designator = tokens.size();
  for (size_t i = 0; i < tokens.size(); ++i) {
    char conversion = tokens[i].conversion;
    // The string_view leaves out the terminating zero, so a literal token, whose conversion is 0,
    // is not mistaken for an hour.
    if (hour == tokens.size() &&
        std::string_view("HIkl").find(conversion) != std::string_view::npos) {
      hour = i;
    } else if (conversion == 'M' && minute == tokens.size()) {
      minute = i;
    } else if ((conversion == 'p' || conversion == 'P') && designator == tokens.size()) {
      designator = i;
    }
  }
  if (hour == tokens.size() || minute == tokens.size()) return;

  bool twelve_hour = tokens[hour].conversion == 'I' || tokens[hour].conversion == 'l';
  // Without a designator its index is tokens.size(), so this is false and "AMPM" goes behind the
  // time.
  bool designator_in_front = designator < hour;
  if (twelve_hour && designator == tokens.size()) {
    // A 12-hour T_FMT without its designator: T_FMT_AMPM tells where the locale puts it.
    std::vector<FormatToken> ampm = Tokenize(ampm_format, {});
    for (size_t i = 0; i < ampm.size(); ++i) {
      char conversion = ampm[i].conversion;
      // The hour ends the search, since a designator after it belongs behind, which is already the
      // default.
      if (conversion == 'I' || conversion == 'l' || conversion == 'H') break;
      if (conversion == 'p' || conversion == 'P') designator_in_front = true;
    }
  }
  std::string hours = tokens[hour].padded ? "hh" : "h";
  values.short_time_format = hours + ":mm";
  values.long_time_format = hours + ":mm:ss";
  if (twelve_hour) {
    for (std::string* pattern : {&values.short_time_format, &values.long_time_format}) {
      *pattern = designator_in_front ? "AMPM " + *pattern : *pattern + " AMPM";
    }
  }
  std::string separator = LiteralBetween(tokens, hour, minute);
  if (hour < minute && separator.size() == 1) values.time_separator = separator;
}

// Copies name by name, so a missing text costs only its own entry and not the whole list.
template <size_t N>
void ApplyNames(const std::array<std::string, N>& names, std::array<std::string, N>& target) {
  for (size_t i = 0; i < N; ++i) {
    if (!names[i].empty()) target[i] = names[i];
  }
}

// The name the empty locale name stands for, as POSIX resolves it for LC_TIME.
std::string_view TimeLocaleName() {
  for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(variable);
    // POSIX treats a variable set to "" like an unset one, so the search goes on to the next.
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

// The C locale (also with a codeset, as in "C.UTF-8") is the absence of a chosen locale: its
// English names and "%m/%d/%y" are no values of the user's, so the fallbacks stand.
bool IsCLocale(std::string_view name) {
  return name == "C" || name == "POSIX" || name.starts_with("C.");
}

// Owns a locale_t and frees it at the end of the scope, so get() must not be used beyond that. The
// zero handle that newlocale returns on failure is accepted and not freed. Copying is deleted
// because two owners would free the same handle twice.
class ScopedLocale {
 public:
  explicit ScopedLocale(locale_t locale) : locale_(locale) {}
  ~ScopedLocale() {
    if (locale_ != locale_t{}) freelocale(locale_);
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  locale_t get() const { return locale_; }

 private:
  locale_t locale_;
};

}  // namespace

LocaleValues LocaleValuesFromItems(const TimeLocaleItems& items) {
  LocaleValues values;
  ApplyDateFormat(items.date_format, values);
  ApplyTimeFormat(items.time_format, items.time_format_ampm, values);
  // Locales with a 24-hour clock often leave these texts empty; the fallback designators then
  // stay.
  if (!items.am.empty()) values.time_am = items.am;
  if (!items.pm.empty()) values.time_pm = items.pm;
  ApplyNames(items.short_month_names, values.short_month_names);
  ApplyNames(items.long_month_names, values.long_month_names);
  ApplyNames(items.short_day_names, values.short_day_names);
  ApplyNames(items.long_day_names, values.long_day_names);
  return values;
}

LocaleValues SystemLocaleValues() {
  if (IsCLocale(TimeLocaleName())) return LocaleValues();
  // The environment's LC_TIME locale without touching the process's global one.
  ScopedLocale locale(newlocale(LC_TIME_MASK, "", locale_t{}));
  // The variables may name a locale that is not installed.
  if (locale.get() == locale_t{}) return LocaleValues();
  auto item = [&locale](nl_item id) -> std::string {
    // The text belongs to the C library and a later call may overwrite it, so it is copied into a
    // string at once.
    const char* text = nl_langinfo_l(id, locale.get());
    return text != nullptr ? text : "";
  };
  TimeLocaleItems items;
  items.date_format = item(D_FMT);
  items.time_format = item(T_FMT);
  items.time_format_ampm = item(T_FMT_AMPM);
  items.am = item(AM_STR);
  items.pm = item(PM_STR);
  // POSIX does not promise consecutive values for these constants, so the loops below go through
  // tables instead of adding to the first one.
  static constexpr nl_item kShortMonths[12] = {ABMON_1, ABMON_2,  ABMON_3,  ABMON_4,
                                               ABMON_5, ABMON_6,  ABMON_7,  ABMON_8,
                                               ABMON_9, ABMON_10, ABMON_11, ABMON_12};
  static constexpr nl_item kLongMonths[12] = {MON_1, MON_2, MON_3, MON_4,  MON_5,  MON_6,
                                              MON_7, MON_8, MON_9, MON_10, MON_11, MON_12};
  static constexpr nl_item kShortDays[7] = {ABDAY_1, ABDAY_2, ABDAY_3, ABDAY_4,
                                            ABDAY_5, ABDAY_6, ABDAY_7};
  static constexpr nl_item kLongDays[7] = {DAY_1, DAY_2, DAY_3, DAY_4, DAY_5, DAY_6, DAY_7};
  for (int i = 0; i < 12; ++i) {
    items.short_month_names[i] = item(kShortMonths[i]);
    items.long_month_names[i] = item(kLongMonths[i]);
  }
  for (int i = 0; i < 7; ++i) {
    items.short_day_names[i] = item(kShortDays[i]);
    items.long_day_names[i] = item(kLongDays[i]);
  }
  return LocaleValuesFromItems(items);
}

}  // namespace taldrum
