#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "core/date_pattern.h"
#include "core/platform-win32.h"

namespace taldrum {

namespace {

// Every text is asked for in the ANSI code page, the one in which file names and the lead-byte
// table are read; the locale's own code page may differ from it.
constexpr LCTYPE kAnsi = LOCALE_USE_CP_ACP;

// The locale's value; nullopt when the system has none.
std::optional<std::string> LocaleText(LCID locale, LCTYPE type) {
  char buffer[256];
  const int n = ::GetLocaleInfoA(locale, type | kAnsi, buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n - 1));
}

std::string LocaleTextOr(LCID locale, LCTYPE type, const std::string& fallback) {
  return LocaleText(locale, type).value_or(fallback);
}

int LocaleNumberOr(LCID locale, LCTYPE type, int fallback) {
  const std::optional<std::string> text = LocaleText(locale, type);
  if (!text || text->empty()) return fallback;
  try {
    return std::stoi(*text);
  } catch (const std::exception&) {
    return fallback;
  }
}

// A separator is one character. A locale may clear it (it then writes nothing); a longer one
// cannot stand in a single place of a pattern and gives way to the fallback.
std::string Separator(LCID locale, LCTYPE type, const std::string& fallback) {
  const std::optional<std::string> text = LocaleText(locale, type);
  if (!text || text->size() > 1) return fallback;
  return *text;
}

// "h:mm", "hh:mm:ss AMPM" and the like, from the locale's leading-zero, 24-hour and designator
// position settings. When they cannot be read the result is the 24-hour "hh:mm" fallback.
std::string TimeFormat(LCID locale, const char* minutes_and_seconds) {
  const std::string hour = LocaleNumberOr(locale, LOCALE_ITLZERO, 1) != 0 ? "hh" : "h";
  const bool twelve_hour = LocaleNumberOr(locale, LOCALE_ITIME, 1) == 0;
  const bool designator_first = LocaleNumberOr(locale, LOCALE_ITIMEMARKPOSN, 0) != 0;
  std::string format = hour + minutes_and_seconds;
  if (twelve_hour) format = designator_first ? "AMPM " + format : format + " AMPM";
  return format;
}

SYSTEMTIME ToSystemTime(const DateTime& moment) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(moment.year);
  st.wMonth = static_cast<WORD>(moment.month);
  st.wDay = static_cast<WORD>(moment.day);
  st.wDayOfWeek = static_cast<WORD>(moment.day_of_week);
  return st;
}

// The date in the locale's alternative calendar by a format such as "yy" or "gg"; "" when the
// system cannot give it.
std::string AltCalendarDate(LCID locale, const DateTime& moment, const char* format) {
  const SYSTEMTIME st = ToSystemTime(moment);
  char buffer[256];
  const int n =
      ::GetDateFormatA(locale, DATE_USE_ALT_CALENDAR | kAnsi, &st, format, buffer, sizeof buffer);
  if (n <= 0) return "";
  return std::string(buffer, static_cast<size_t>(n - 1));
}

bool IsEastAsian(unsigned language) {
  const unsigned primary = PRIMARYLANGID(language);
  return primary == LANG_CHINESE || primary == LANG_JAPANESE || primary == LANG_KOREAN;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != prefix[i]) return false;
  }
  return true;
}

// Byte offsets of the characters of `text`, a double-byte character counting as one.
std::vector<size_t> CharacterStarts(std::string_view text, const LeadByteTable& lead_bytes) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    starts.push_back(i);
    if (lead_bytes[static_cast<unsigned char>(text[i])] && i + 1 < text.size()) ++i;
  }
  return starts;
}

}  // namespace

std::string AdaptDateFormat(std::string_view format, int calendar_type, unsigned language,
                            const LeadByteTable& lead_bytes) {
  const bool era_calendar =
      calendar_type == CAL_JAPAN || calendar_type == CAL_TAIWAN || calendar_type == CAL_KOREA;
  if (!era_calendar && !IsEastAsian(language)) return std::string(format);
  std::string result;
  for (size_t i = 0; i < format.size();) {
    const std::string_view rest = format.substr(i);
    if (lead_bytes[static_cast<unsigned char>(rest[0])] && rest.size() > 1) {
      result.append(rest.substr(0, 2));
      i += 2;
    } else if (!era_calendar) {
      if (rest[0] != 'g' && rest[0] != 'G') result += rest[0];
      ++i;
    } else if (StartsWithNoCase(rest, "gg")) {
      result += "ggg";
      i += 2;
    } else if (StartsWithNoCase(rest, "yyyy")) {
      result += "eeee";
      i += 4;
    } else if (StartsWithNoCase(rest, "yy")) {
      result += "ee";
      i += 2;
    } else if (StartsWithNoCase(rest, "y")) {
      result += "e";
      ++i;
    } else {
      result += rest[0];
      ++i;
    }
  }
  return result;
}

std::string EraNameForCount(std::string era, int count, unsigned language,
                            const LeadByteTable& lead_bytes) {
  if (count != 1) return era;
  const std::vector<size_t> starts = CharacterStarts(era, lead_bytes);
  if (PRIMARYLANGID(language) == LANG_JAPANESE) {
    return era.substr(0, starts.size() > 1 ? starts[1] : era.size());
  }
  if (PRIMARYLANGID(language) == LANG_CHINESE &&
      SUBLANGID(language) == SUBLANG_CHINESE_TRADITIONAL && starts.size() == 4) {
    return era.substr(starts[2]);
  }
  return era;
}

LocaleValues SystemLocaleValues() {
  const LCID locale = ::GetThreadLocale();
  const unsigned language = LANGIDFROMLCID(locale);
  LocaleValues values;
  values.lead_bytes = AnsiLeadBytes();

  values.date_separator = Separator(locale, LOCALE_SDATE, values.date_separator);
  values.time_separator = Separator(locale, LOCALE_STIME, values.time_separator);

  const int calendar_type = LocaleNumberOr(locale, LOCALE_ICALENDARTYPE, CAL_GREGORIAN);
  values.short_date_format =
      AdaptDateFormat(LocaleTextOr(locale, LOCALE_SSHORTDATE, values.short_date_format),
                      calendar_type, language, values.lead_bytes);
  values.long_date_format =
      AdaptDateFormat(LocaleTextOr(locale, LOCALE_SLONGDATE, values.long_date_format),
                      calendar_type, language, values.lead_bytes);

  values.short_time_format = TimeFormat(locale, ":mm");
  values.long_time_format = TimeFormat(locale, ":mm:ss");
  values.time_am = LocaleTextOr(locale, LOCALE_S1159, values.time_am);
  values.time_pm = LocaleTextOr(locale, LOCALE_S2359, values.time_pm);

  for (int month = 0; month < 12; ++month) {
    values.short_month_names[month] =
        LocaleTextOr(locale, LOCALE_SABBREVMONTHNAME1 + month, values.short_month_names[month]);
    values.long_month_names[month] =
        LocaleTextOr(locale, LOCALE_SMONTHNAME1 + month, values.long_month_names[month]);
  }
  // The system counts days from Monday (name 1) to Sunday (name 7); patterns count from Sunday.
  for (int day = 0; day < 7; ++day) {
    const LCTYPE index = day == 0 ? 6 : day - 1;
    values.short_day_names[day] =
        LocaleTextOr(locale, LOCALE_SABBREVDAYNAME1 + index, values.short_day_names[day]);
    values.long_day_names[day] =
        LocaleTextOr(locale, LOCALE_SDAYNAME1 + index, values.long_day_names[day]);
  }

  values.era_year = [locale](const DateTime& moment, bool four_digits) {
    return AltCalendarDate(locale, moment, four_digits ? "yyyy" : "yy");
  };
  values.era_name = [locale, language, lead_bytes = values.lead_bytes](const DateTime& moment,
                                                                       int count) {
    return EraNameForCount(AltCalendarDate(locale, moment, "gg"), count, language, lead_bytes);
  };
  return values;
}

}  // namespace taldrum
