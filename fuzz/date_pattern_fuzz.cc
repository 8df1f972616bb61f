// Fuzz target: the date-time pattern language. Any bytes are a pattern, formatted at any moment
// (every field any 32-bit number, as a hand-made moment may hold) with one of three locales: the
// fallbacks, a German-like one, and a double-byte (Japanese-like) one with an alternative
// calendar; and with the pattern itself as the locale's long date pattern, so that inserted
// patterns are fuzzed too. The result never exceeds 256 bytes.
//
// Input: 30 bytes of moment and choices (missing bytes read as 0), then the pattern.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/date_pattern.h"

namespace {

using taldrum::DateTime;
using taldrum::LocaleValues;

LocaleValues German() {
  LocaleValues locale;
  locale.date_separator = ".";
  locale.short_date_format = "dd.MM.yyyy";
  locale.long_date_format = "dddd, d. MMMM yyyy";
  locale.short_time_format = "HH:mm";
  locale.long_time_format = "HH:mm:ss";
  locale.time_am = "";
  locale.time_pm = "";
  locale.long_month_names[2] = "M\xE4rz";
  return locale;
}

LocaleValues Japanese() {
  LocaleValues locale;
  locale.short_date_format = "ggge/MM/dd";
  locale.long_date_format = "ggge'\x94\x4E'M'\x8C\x8E'd'\x93\xFA'";
  locale.time_am = "\x8C\xDF\x91\x4F";
  locale.time_pm = "\x8C\xDF\x8C\xE3";
  for (int b = 0x81; b <= 0x9F; ++b) locale.lead_bytes[b] = true;
  for (int b = 0xE0; b <= 0xFC; ++b) locale.lead_bytes[b] = true;
  locale.era_year = [](const DateTime& moment, bool four_digits) {
    const std::string year = std::to_string(int64_t{moment.year} - 2018);
    return four_digits ? year : year.substr(year.size() > 2 ? year.size() - 2 : 0);
  };
  locale.era_name = [](const DateTime&, int count) {
    return std::string(count == 1 ? "\x97\xDF" : "\x97\xDF\x98\x61");
  };
  return locale;
}

int32_t Field(const uint8_t* header, int index) {
  int32_t value;
  std::memcpy(&value, header + 4 * index, sizeof value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const LocaleValues kLocales[] = {LocaleValues(), German(), Japanese()};
  constexpr size_t kHeader = 30;
  uint8_t header[kHeader] = {};
  std::memcpy(header, data, size < kHeader ? size : kHeader);
  const std::string_view pattern(
      reinterpret_cast<const char*>(data) + (size < kHeader ? size : kHeader),
      size < kHeader ? 0 : size - kHeader);

  DateTime moment{Field(header, 0), Field(header, 1), Field(header, 2), Field(header, 3),
                  Field(header, 4), Field(header, 5), Field(header, 6), header[28]};
  // Mostly moments the clock can give, so that the output is worth reading; now and then any.
  if (header[29] & 0x80) {
    moment.year = 1 + static_cast<uint32_t>(moment.year) % 9999;
    moment.month = 1 + static_cast<uint32_t>(moment.month) % 12;
    moment.day = 1 + static_cast<uint32_t>(moment.day) % 31;
    moment.hour = static_cast<uint32_t>(moment.hour) % 24;
    moment.minute = static_cast<uint32_t>(moment.minute) % 60;
    moment.second = static_cast<uint32_t>(moment.second) % 60;
    moment.millisecond = static_cast<uint32_t>(moment.millisecond) % 1000;
    moment.day_of_week %= 7;
  }
  LocaleValues locale = kLocales[(header[29] & 0x3) % 3];
  if (header[29] & 0x40) locale.long_date_format = std::string(pattern);

  const std::string result = taldrum::FormatDatePattern(pattern, moment, locale);
  if (result.size() > 256) std::abort();
  return 0;
}
