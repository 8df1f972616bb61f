// How the C library's LC_TIME items become the locale values of the pattern language.
#ifndef TALDRUM_CORE_LOCALE_POSIX_H_
#define TALDRUM_CORE_LOCALE_POSIX_H_

#include <array>
#include <string>

#include "core/date_pattern.h"

namespace taldrum {

/// The LC_TIME items the values are made from, as nl_langinfo gives them ("" when missing).
struct TimeLocaleItems {
  std::string date_format;                        // D_FMT, e.g. "%d.%m.%Y"
  std::string time_format;                        // T_FMT, e.g. "%H:%M:%S" or "%r"
  std::string time_format_ampm;                   // T_FMT_AMPM, e.g. "%I:%M:%S %p"
  std::string am;                                 // AM_STR
  std::string pm;                                 // PM_STR
  std::array<std::string, 12> short_month_names;  // ABMON_1..
  std::array<std::string, 12> long_month_names;   // MON_1..
  std::array<std::string, 7> short_day_names;     // ABDAY_1.., Sunday first
  std::array<std::string, 7> long_day_names;      // DAY_1..
};

/// Builds the values from `items`, keeping the fallback wherever an item gives nothing usable.
LocaleValues LocaleValuesFromItems(const TimeLocaleItems& items);

}  // namespace taldrum

#endif  // TALDRUM_CORE_LOCALE_POSIX_H_
