#include "core/date_pattern.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace taldrum {
namespace {

constexpr DateTime kMorning{2024, 12, 14, 9, 5, 7, 45, 6};  // Saturday
constexpr DateTime kAfternoon{2024, 12, 14, 13, 5, 0, 0, 6};
constexpr DateTime kNoon{2024, 12, 14, 12, 0, 0, 0, 6};
constexpr DateTime kAfterMidnight{2024, 12, 14, 0, 30, 0, 0, 6};
constexpr DateTime kMidnight{2024, 12, 14, 0, 0, 0, 0, 6};
constexpr DateTime kEarly{2005, 3, 4, 8, 9, 1, 7, 5};  // Friday, every field below 10

// The fallbacks, with designators in a case no pattern uses so that "ampm" shows where it reads
// the locale and "am/pm" where it copies the pattern.
LocaleValues TestLocale() {
  LocaleValues locale;
  locale.time_am = "AM";
  locale.time_pm = "PM";
  return locale;
}

struct Case {
  const char* pattern;
  DateTime moment;
  std::string expected;
};

TEST(FormatDatePatternTest, Table) {
  const Case cases[] = {
      // Years.
      {"y", kEarly, "05"},
      {"yy", kEarly, "05"},
      {"yyy", kEarly, "2005"},
      {"yyyy", kEarly, "2005"},
      {"yyyyy", kMorning, "2024"},
      {"y", DateTime{999, 1, 1, 0, 0, 0, 0, 0}, "99"},
      {"yyyy", DateTime{999, 1, 1, 0, 0, 0, 0, 0}, "0999"},
      {"yyyy", DateTime{12345, 1, 1, 0, 0, 0, 0, 0}, "12345"},
      // Months, and "M" followed by "m" as two specifiers.
      {"m", kEarly, "3"},
      {"mm", kEarly, "03"},
      {"mmm", kEarly, "Mar"},
      {"mmmm", kEarly, "March"},
      {"mmmmmm", kEarly, "March"},
      {"Mm", kEarly, "33"},
      {"MM", kEarly, "03"},
      {"mmm", DateTime{2024, 13, 1, 0, 0, 0, 0, 9}, ""},
      {"mmmm", DateTime{2024, INT_MIN, 1, 0, 0, 0, 0, 0}, ""},
      // Days and the inserted date patterns.
      {"d", kEarly, "4"},
      {"dd", kEarly, "04"},
      {"ddd", kMorning, "Sat"},
      {"dddd", kMorning, "Saturday"},
      {"ddddd", kEarly, "3/4/05"},
      {"dddddd", kEarly, "March 4, 2005"},
      {"ddddddddd", kEarly, "March 4, 2005"},
      {"dddd", DateTime{2024, 1, 1, 0, 0, 0, 0, 7}, ""},
      // Hours, minutes, seconds, milliseconds.
      {"h", kEarly, "8"},
      {"hh", kEarly, "08"},
      {"hhhh", kEarly, "08"},
      {"h", kAfternoon, "13"},
      {"n", kEarly, "9"},
      {"nn", kEarly, "09"},
      {"nnn", kEarly, "09"},
      {"s", kEarly, "1"},
      {"ss", kEarly, "01"},
      {"z", kEarly, "7"},
      {"zz", kEarly, "07"},
      {"zzz", kEarly, "007"},
      {"zzzz", kEarly, "007"},
      {"z", kMorning, "45"},
      {"zzz", kMorning, "045"},
      // Inserted time patterns, and "c" with and without a time.
      {"t", kMorning, "09:05"},
      {"tt", kMorning, "09:05:07"},
      {"ttt", kMorning, "09:05:07"},
      {"c", kMorning, "12/14/24 09:05:07"},
      {"cc", kMorning, "12/14/24 09:05:07"},
      {"c", kMidnight, "12/14/24"},
      {"c", kAfterMidnight, "12/14/24 00:30:00"},
      {"c", DateTime{2024, 12, 14, 0, 0, 30, 0, 6}, "12/14/24 00:00:30"},  // only 00:00:00 hides it
      {"", kMorning, "12/14/24 09:05:07"},
      {"", kMidnight, "12/14/24"},
      // Letters are specifiers in either case; the others are copied.
      {"YYYY-MM-DD HH:NN:SS.ZZZ", kMorning, "2024-12-14 09:05:07.045"},
      {"bfijklopqruvwx BFIJKLOPQRUVWX", kMorning, "bfijklopqruvwx BFIJKLOPQRUVWX"},
      {"%\\-_ 09", kMorning, "%\\-_ 09"},
      // "m" after "h" is the minute; non-letters and quoted text leave "h" the previous letter.
      {"hh:mm", kMorning, "09:05"},
      {"hh'h'mm", kMorning, "09h05"},
      {"hh nn mm", kMorning, "09 05 12"},
      {"h-m", kEarly, "8-9"},
      {"hxm", kEarly, "8x3"},
      {"HH:mm", kEarly, "08:09"},
      {"hh:mm:mm", kEarly, "08:09:03"},
      // AM/PM forms and 12-hour mode.
      {"hh:nn am/pm", kAfternoon, "01:05 pm"},
      {"h a/p", kAfterMidnight, "12 a"},
      {"am/pm hh", kAfternoon, "pm 01"},
      {"hh AM/PM", kMorning, "09 AM"},
      {"Am/pM", kMorning, "Am"},
      {"Am/pM", kAfternoon, "pM"},
      {"A/p", kNoon, "p"},
      {"h am/pm", kNoon, "12 pm"},
      {"ampm", kMorning, "AM"},
      {"AmPm hh", kAfternoon, "PM 01"},
      {"hh ampm", kAfternoon, "01 PM"},
      {"hh:nn a/p", kAfterMidnight, "12:30 a"},
      {"aaaa", kMorning, "Saturday"},
      {"AAA", kMorning, "Sat"},
      {"aaaaa", kMorning, "Saturdaya"},
      {"aa", kMorning, "aa"},
      {"Ab", kMorning, "Ab"},
      {"am/p", kAfternoon, "a12/p"},  // a literal "a" sets the previous letter
      // The look-ahead of "h" stops at the next "h" and at the first "a" outside quotes; quotes of
      // both kinds share one in-quotes state there.
      {"hh h am/pm", kAfternoon, "13 1 pm"},
      {"hh a am/pm", kAfternoon, "13 a pm"},
      {"hh 'a' am/pm", kAfternoon, "01 a pm"},
      {"hh \"x' am/pm", kAfternoon, "01 x' am/pm"},
      {"hh'h' am/pm", kAfternoon, "13h pm"},
      {"hh", kNoon, "12"},
      // Separators.
      {"yyyy/mm/dd hh:nn", kMorning, "2024/12/14 09:05"},
      // Quotes of both kinds, unclosed ones, and empty ones.
      {"'yyyy'", kMorning, "yyyy"},
      {"\"dd\"mm", kMorning, "dd12"},
      {"'a\"b'", kMorning, "a\"b"},
      {"\"a'b\"", kMorning, "a'b"},
      {"yyyy'unclosed c", kMorning, "2024unclosed c"},
      {"yyyy\"", kMorning, "2024"},
      {"''yy", kMorning, "24"},
      // File names.
      {"YYYY'\\'MMDD'.txt'", kMorning, "2024\\1214.txt"},
      {"%\\yyyymmdd'.log'", kMorning, "%\\20241214.log"},
      {"yyyy\\mmdd.txt", kMorning, "2024\\1214.09:05x09:05"},
      {"yyyy.mm.dd hh:nn:ss ", kMorning, "2024.12.14 09:05:07 "},
      // "e" and "g" write nothing without a calendar that has eras.
      {"[e][gg]", kMorning, "[][]"},
  };
  const LocaleValues locale = TestLocale();
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDatePattern(c.pattern, c.moment, locale), c.expected) << c.pattern;
  }
}

TEST(FormatDatePatternTest, InsertedPatternsStartAfreshAndInsertNothingThemselves) {
  LocaleValues locale;
  locale.short_date_format = "d.m[ddddd c t tt dddddd]";
  locale.long_date_format = "mm";  // no "h" before it in its own pattern: the month
  locale.short_time_format = "mm";
  locale.long_time_format = "hh:nn am/pm";
  EXPECT_EQ(FormatDatePattern("ddddd", kMorning, locale), "14.12[    ]");
  EXPECT_EQ(FormatDatePattern("c", kMidnight, locale), "14.12[    ]");
  EXPECT_EQ(FormatDatePattern("c", kAfternoon, locale), "14.12[    ] 01:05 pm");
  EXPECT_EQ(FormatDatePattern("hht", kMorning, locale), "0912");
  EXPECT_EQ(FormatDatePattern("hh dddddd", kMorning, locale), "09 12");
  // 12-hour mode neither leaks out of an inserted pattern nor into one.
  EXPECT_EQ(FormatDatePattern("tt hh", kAfternoon, locale), "01:05 pm 13");
  locale.short_time_format = "hh";
  EXPECT_EQ(FormatDatePattern("am/pm t", kAfternoon, locale), "pm 13");
}

TEST(FormatDatePatternTest, ResultIsCutAt256Bytes) {
  const LocaleValues locale;
  EXPECT_EQ(FormatDatePattern(std::string(300, 'x'), kMorning, locale), std::string(256, 'x'));
  EXPECT_EQ(FormatDatePattern(std::string(255, 'x') + "yyyy", kMorning, locale),
            std::string(255, 'x') + "2");
  // The limit reached between a number's leading zeros and its digits.
  EXPECT_EQ(FormatDatePattern(std::string(255, 'x') + "zzz", kEarly, locale),
            std::string(255, 'x') + "0");
  EXPECT_EQ(FormatDatePattern(std::string(250, 'x') + "'quoted text'", kMorning, locale),
            std::string(250, 'x') + "quoted");

  LocaleValues long_names;
  long_names.long_date_format = std::string(200, 'q');
  EXPECT_EQ(FormatDatePattern("dddddd" + std::string(100, 'x'), kMorning, long_names),
            std::string(200, 'q') + std::string(56, 'x'));
  long_names.long_month_names[11] = std::string(300, 'M');
  EXPECT_EQ(FormatDatePattern("yyyymmmm", kMorning, long_names), "2024" + std::string(252, 'M'));
}

TEST(FormatDatePatternTest, OtherLocaleValues) {
  LocaleValues german;
  german.date_separator = ".";
  german.time_separator = ".";
  german.short_date_format = "dd/mm/yyyy";
  german.long_date_format = "dddd, d. mmmm yyyy";
  german.short_month_names[11] = "Dez";
  german.long_month_names[11] = "Dezember";
  german.short_day_names[6] = "Sa";
  german.long_day_names[6] = "Samstag";
  german.time_am = "vorm.";
  german.time_pm = "nachm.";
  EXPECT_EQ(FormatDatePattern("yyyy.mm.dd hh:nn:ss ", kMorning, german), "2024.12.14 09.05.07 ");
  EXPECT_EQ(FormatDatePattern("c", kMorning, german), "14.12.2024 09.05.07");
  EXPECT_EQ(FormatDatePattern("dddddd", kMorning, german), "Samstag, 14. Dezember 2024");
  EXPECT_EQ(FormatDatePattern("ddd mmm aaa", kMorning, german), "Sa Dez Sa");
  EXPECT_EQ(FormatDatePattern("h:nn ampm", kAfternoon, german), "1.05 nachm.");

  LocaleValues no_separators;
  no_separators.date_separator = "";
  no_separators.time_separator = "";
  EXPECT_EQ(FormatDatePattern("yyyy/mm/dd hh:nn", kMorning, no_separators), "20241214 0905");
}

TEST(FormatDatePatternTest, EraCallbacks) {
  LocaleValues locale;
  locale.era_year = [](const DateTime& moment, bool four_digits) {
    std::string year = std::to_string(moment.year - 2018);
    return std::string(four_digits ? 4 - year.size() : 2 - year.size(), '0') + year;
  };
  locale.era_name = [](const DateTime&, int count) { return "R" + std::to_string(count); };
  EXPECT_EQ(FormatDatePattern("e|ee|eee|eeee", kMorning, locale), "6|06|0006|0006");
  EXPECT_EQ(FormatDatePattern("e", DateTime{2030, 1, 1, 0, 0, 0, 0, 2}, locale), "12");
  EXPECT_EQ(FormatDatePattern("g|gg|ggg", kMorning, locale), "R1|R2|R3");

  locale.era_year = [](const DateTime&, bool) { return std::string(); };
  locale.era_name = [](const DateTime&, int) { return std::string(); };
  EXPECT_EQ(FormatDatePattern("[e][g]", kMorning, locale), "[][]");
}

TEST(FormatDatePatternTest, DoubleByteCharacters) {
  LocaleValues locale;
  locale.lead_bytes[0x81] = true;
  // A lead byte takes its trail byte along, even a letter or a quote, and clears "h".
  EXPECT_EQ(FormatDatePattern("hh\x81mm", kMorning, locale), "09\x81m12");
  EXPECT_EQ(FormatDatePattern("hh\x81@mm", kMorning, locale), "09\x81@12");
  EXPECT_EQ(FormatDatePattern("'\x81'x'yy", kMorning, locale), "\x81'x24");
  EXPECT_EQ(FormatDatePattern("yy\x81", kMorning, locale), "24\x81");
  EXPECT_EQ(FormatDatePattern("'yy\x81", kMorning, locale), "yy\x81");
  // The look-ahead of "h" steps over the trail byte "a".
  EXPECT_EQ(FormatDatePattern("hh \x81"
                              "a am/pm",
                              kAfternoon, locale),
            "01 \x81"
            "a pm");
  // Without double-byte characters the same bytes are plain.
  EXPECT_EQ(FormatDatePattern("hh\x81mm", kMorning, LocaleValues()),
            "09\x81"
            "05");
}

}  // namespace
}  // namespace taldrum
