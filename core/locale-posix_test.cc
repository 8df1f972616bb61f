/*
 * Checks the making of locale values on two levels. LocaleValuesFromItems is fed handwritten
 * formats and names, so its cases do not depend on the machine. SystemLocaleValues runs against
 * real environment variables, which the fixture clears before a test and restores after it; the
 * German and American cases are skipped where their locale is not installed. A default
 * LocaleValues is the expected result wherever the fallbacks must stand.
 */
#include "core/locale-posix.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace taldrum {
namespace {

// Compares every value; the callbacks must be unset and no byte a lead byte.
void ExpectSameValues(const LocaleValues& actual, const LocaleValues& expected) {
  EXPECT_EQ(actual.date_separator, expected.date_separator);
  EXPECT_EQ(actual.time_separator, expected.time_separator);
  EXPECT_EQ(actual.short_date_format, expected.short_date_format);
  EXPECT_EQ(actual.long_date_format, expected.long_date_format);
  EXPECT_EQ(actual.short_time_format, expected.short_time_format);
  EXPECT_EQ(actual.long_time_format, expected.long_time_format);
  EXPECT_EQ(actual.time_am, expected.time_am);
  EXPECT_EQ(actual.time_pm, expected.time_pm);
  EXPECT_EQ(actual.short_month_names, expected.short_month_names);
  EXPECT_EQ(actual.long_month_names, expected.long_month_names);
  EXPECT_EQ(actual.short_day_names, expected.short_day_names);
  EXPECT_EQ(actual.long_day_names, expected.long_day_names);
  EXPECT_FALSE(actual.era_year);
  EXPECT_FALSE(actual.era_name);
  EXPECT_EQ(actual.lead_bytes, expected.lead_bytes);
}

// One row of the table: the first three members are the locale's formats going in, the other six
// the values that must come out. For an unusable date format a row expects "/", "m/d/yy" and "mmmm
// d, yyyy", for an unusable time format ":", "hh:mm" and "hh:mm:ss".
struct FormatCase {
  const char* date_format;
  const char* time_format;
  const char* time_format_ampm;
  const char* date_separator;
  const char* short_date;
  const char* long_date;
  const char* time_separator;
  const char* short_time;
  const char* long_time;
};

// Date and time are judged apart, so a row may have one usable and one unusable format. In the row
// "%e/%-m/%y" with "%l:%M %p", day and month are unpadded, giving "d/m/yy", and the order "dmy"
// selects "d mmmm yyyy"; the unpadded 12-hour "%l" with the designator behind it gives "h:mm
// AMPM".
TEST(LocaleValuesFromItemsTest, DateAndTimeFormats) {
  // In the last row "%r" stands in both formats while T_FMT_AMPM is empty, so there is nothing to
  // expand it with and both fall back.
  const FormatCase cases[] = {
      {"%d.%m.%Y", "%T", "", ".", "dd/mm/yyyy", "d mmmm yyyy", ":", "hh:mm", "hh:mm:ss"},
      {"%m/%d/%Y", "%r", "%I:%M:%S %p", "/", "mm/dd/yyyy", "mmmm d, yyyy", ":", "hh:mm AMPM",
       "hh:mm:ss AMPM"},
      {"%D", "%H.%M.%S", "", "/", "mm/dd/yy", "mmmm d, yyyy", ".", "hh:mm", "hh:mm:ss"},
      {"%F", "%k:%M", "", "-", "yyyy/mm/dd", "yyyy mmmm d", ":", "h:mm", "h:mm:ss"},
      {"%e/%-m/%y", "%l:%M %p", "", "/", "d/m/yy", "d mmmm yyyy", ":", "h:mm AMPM", "h:mm:ss AMPM"},
      // The designator in front, read from T_FMT or, when T_FMT lacks it, from T_FMT_AMPM.
      {"%Y-%m-%d", "%p %I:%M:%S", "", "-", "yyyy/mm/dd", "yyyy mmmm d", ":", "AMPM hh:mm",
       "AMPM hh:mm:ss"},
      {"%Y-%m-%d", "%I:%M:%S", "%p %I:%M:%S", "-", "yyyy/mm/dd", "yyyy mmmm d", ":", "AMPM hh:mm",
       "AMPM hh:mm:ss"},
      {"%y.%Om.%Od", "%OH:%OM", "", ".", "yy/mm/dd", "yyyy mmmm d", ":", "hh:mm", "hh:mm:ss"},
      // Separators of more than one byte, or differing ones, fall back; the order still counts.
      {"%Y\xe5\xb9\xb4%m\xe6\x9c\x88%d\xe6\x97\xa5", "%H\xec\x8b\x9c %M\xeb\xb6\x84", "", "/",
       "yyyy/mm/dd", "yyyy mmmm d", ":", "hh:mm", "hh:mm:ss"},
      {"%d.%m/%Y", "%H%M", "", "/", "dd/mm/yyyy", "d mmmm yyyy", ":", "hh:mm", "hh:mm:ss"},
      // Formats without a plain order of the three fields, or without hour and minute, give
      // nothing.
      {"%a %d %b %Y", "%H", "", "/", "m/d/yy", "mmmm d, yyyy", ":", "hh:mm", "hh:mm:ss"},
      {"%d.%m.", "%M:%S", "", "/", "m/d/yy", "mmmm d, yyyy", ":", "hh:mm", "hh:mm:ss"},
      {"%d.%d.%Y", "", "", "/", "m/d/yy", "mmmm d, yyyy", ":", "hh:mm", "hh:mm:ss"},
      {"", "%", "", "/", "m/d/yy", "mmmm d, yyyy", ":", "hh:mm", "hh:mm:ss"},
      {"%r", "%r", "", "/", "m/d/yy", "mmmm d, yyyy", ":", "hh:mm", "hh:mm:ss"},
  };
  for (const FormatCase& c : cases) {
    TimeLocaleItems items;
    items.date_format = c.date_format;
    items.time_format = c.time_format;
    items.time_format_ampm = c.time_format_ampm;
    LocaleValues values = LocaleValuesFromItems(items);
    // All rows share the same checks, so a failure has to name the formats it came from.
    SCOPED_TRACE(std::string(c.date_format) + " | " + c.time_format);
    EXPECT_EQ(values.date_separator, c.date_separator);
    EXPECT_EQ(values.short_date_format, c.short_date);
    EXPECT_EQ(values.long_date_format, c.long_date);
    EXPECT_EQ(values.time_separator, c.time_separator);
    EXPECT_EQ(values.short_time_format, c.short_time);
    EXPECT_EQ(values.long_time_format, c.long_time);
  }
}

// Only three texts are given and the formats stay empty, so nothing else may differ from a default
// LocaleValues. "Januar" at index 0 must leave the other eleven month names alone.
TEST(LocaleValuesFromItemsTest, EmptyTextsKeepTheFallbacks) {
  TimeLocaleItems items;
  items.pm = "nachm.";
  items.long_month_names[0] = "Januar";
  items.short_day_names[6] = "Sa";
  LocaleValues values = LocaleValuesFromItems(items);
  LocaleValues expected;
  expected.time_pm = "nachm.";
  expected.long_month_names[0] = "Januar";
  expected.short_day_names[6] = "Sa";
  ExpectSameValues(values, expected);
}

// Sets the locale variables for one test and puts the old ones back.
class SystemLocaleValuesTest : public testing::Test {
 protected:
  // Clears the three variables so that a test starts with nothing set, whatever the shell
  // exported. An inherited LC_ALL would otherwise hide the LANG or LC_TIME that a test sets.
  void SetUp() override {
    for (size_t i = 0; i < kVariables.size(); ++i) {
      const char* value = getenv(kVariables[i]);
      // The text is copied before unsetenv, which may invalidate the pointer from getenv.
      if (value != nullptr) saved_[i] = value;
      unsetenv(kVariables[i]);
    }
  }
  // A variable that was unset before is removed again, even if the test has set it; one that was
  // set to "" gets its empty value back.
  void TearDown() override {
    for (size_t i = 0; i < kVariables.size(); ++i) {
      if (saved_[i]) {
        setenv(kVariables[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kVariables[i]);
      }
    }
  }
  // Uses the same category mask as SystemLocaleValues, so a name that loads here can be loaded
  // there too. The handle only answers the question and is freed at once.
  static bool LocaleInstalled(const char* name) {
    locale_t locale = newlocale(LC_TIME_MASK, name, locale_t{});
    if (locale == locale_t{}) return false;
    freelocale(locale);
    return true;
  }

  // saved_ keeps the old value under the same index, so both arrays must have the same length.
  static constexpr std::array<const char*, 3> kVariables = {"LC_ALL", "LC_TIME", "LANG"};
  std::array<std::optional<std::string>, 3> saved_;
};

// Reaches the C locale by name through LC_ALL, by default with nothing set, and through LANG. If
// its formats were read after all, "%m/%d/%y" would give "mm/dd/yy" where the fallback is
// "m/d/yy", and the comparison would fail.
TEST_F(SystemLocaleValuesTest, CLocaleGivesTheFallbacks) {
  for (const char* name : {"C", "POSIX", "C.UTF-8"}) {
    SCOPED_TRACE(name);
    setenv("LC_ALL", name, 1);
    ExpectSameValues(SystemLocaleValues(), LocaleValues());
  }
  unsetenv("LC_ALL");
  ExpectSameValues(SystemLocaleValues(), LocaleValues());  // nothing set at all
  setenv("LANG", "C", 1);
  ExpectSameValues(SystemLocaleValues(), LocaleValues());
}

// This name is not taken for the C locale, so the fallbacks come from the failed newlocale call.
TEST_F(SystemLocaleValuesTest, MissingLocaleGivesTheFallbacks) {
  setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
  ExpectSameValues(SystemLocaleValues(), LocaleValues());
}

TEST_F(SystemLocaleValuesTest, GermanLocale) {
  if (!LocaleInstalled("de_DE.UTF-8")) {
    GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (localedef -i de_DE -f UTF-8 de_DE.UTF-8)";
  }
  // LANG is asked last of the three, so it takes effect only because SetUp has cleared the other
  // two.
  setenv("LANG", "de_DE.UTF-8", 1);
  LocaleValues values = SystemLocaleValues();
  EXPECT_EQ(values.date_separator, ".");
  EXPECT_EQ(values.time_separator, ":");
  EXPECT_EQ(values.short_date_format, "dd/mm/yyyy");
  EXPECT_EQ(values.long_date_format, "d mmmm yyyy");
  EXPECT_EQ(values.short_time_format, "hh:mm");
  EXPECT_EQ(values.long_time_format, "hh:mm:ss");
  EXPECT_EQ(values.time_am, "am");  // the German locale has no designators
  EXPECT_EQ(values.time_pm, "pm");
  EXPECT_EQ(values.short_month_names[2], "M\xc3\xa4r");  // the locale's bytes, UTF-8 here
  EXPECT_EQ(values.long_month_names[11], "Dezember");
  EXPECT_EQ(values.short_day_names[0], "So");
  EXPECT_EQ(values.long_day_names[6], "Samstag");
  // The '/' of "dd/mm/yyyy" is written as the locale's ".", hence 14.12.2024; "dddddd" gives the
  // long date with the German month name.
  EXPECT_EQ(FormatDatePattern("dddddd, c", DateTime{2024, 12, 14, 9, 5, 7, 45, 6}, values),
            "14 Dezember 2024, 14.12.2024 09:05:07");

  // LC_TIME is read in POSIX order: LC_ALL before LC_TIME before LANG.
  setenv("LC_TIME", "C", 1);
  // LANG still names the German locale here, so the fallbacks show that LC_TIME goes before it.
  ExpectSameValues(SystemLocaleValues(), LocaleValues());
  // LC_TIME is still "C", so a German day name can only come from LC_ALL.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  EXPECT_EQ(SystemLocaleValues().long_day_names[6], "Samstag");
}

// Follows the designator from the locale's formats to the written text: both time patterns end in
// " AMPM", which switches the hour to the 12-hour clock, so 13:05:07 is written as 01:05:07 PM.
TEST_F(SystemLocaleValuesTest, TwelveHourLocale) {
  if (!LocaleInstalled("en_US.UTF-8")) {
    GTEST_SKIP() << "locale en_US.UTF-8 is not installed (localedef -i en_US -f UTF-8 en_US.UTF-8)";
  }
  setenv("LC_ALL", "en_US.UTF-8", 1);
  LocaleValues values = SystemLocaleValues();
  EXPECT_EQ(values.short_date_format, "mm/dd/yyyy");
  EXPECT_EQ(values.short_time_format, "hh:mm AMPM");
  EXPECT_EQ(values.long_time_format, "hh:mm:ss AMPM");
  EXPECT_EQ(values.time_am, "AM");
  EXPECT_EQ(values.time_pm, "PM");
  EXPECT_EQ(FormatDatePattern("c", DateTime{2024, 12, 14, 13, 5, 7, 0, 6}, values),
            "12/14/2024 01:05:07 PM");
}

}  // namespace
}  // namespace taldrum
