// The locale values as read from the thread locale's regional settings.
#include <gtest/gtest.h>
#include <windows.h>

#include "core/date_pattern.h"
#include "core/platform-win32.h"

namespace taldrum {
namespace {

// Switches the calling thread's locale for one test and back afterwards.
class ThreadLocale {
 public:
  explicit ThreadLocale(LCID locale) : former_(::GetThreadLocale()) {
    switched_ = ::SetThreadLocale(locale) && ::GetThreadLocale() == locale;
  }
  ~ThreadLocale() { ::SetThreadLocale(former_); }
  bool switched() const { return switched_; }

 private:
  LCID former_;
  bool switched_ = false;
};

constexpr LCID kGerman = 0x0407;
constexpr LCID kEnglishUs = 0x0409;
constexpr LCID kJapanese = 0x0411;
constexpr unsigned kTraditionalChinese = 0x0404;
constexpr unsigned kKorean = 0x0412;

LeadByteTable ShiftJisLeadBytes() {
  LeadByteTable table{};
  for (int b = 0x81; b <= 0x9F; ++b) table[b] = true;
  for (int b = 0xE0; b <= 0xFC; ++b) table[b] = true;
  return table;
}

TEST(Win32Locale, GermanValues) {
  ThreadLocale german(kGerman);
  if (!german.switched()) GTEST_SKIP() << "the system cannot switch the thread locale to German";
  const LocaleValues values = SystemLocaleValues();
  EXPECT_EQ(values.date_separator, ".");
  EXPECT_EQ(values.time_separator, ":");
  // 24-hour clock with leading zeros.
  EXPECT_EQ(values.short_time_format, "hh:mm");
  EXPECT_EQ(values.long_time_format, "hh:mm:ss");
  if (::GetACP() == 1252) {
    EXPECT_EQ(values.short_month_names[2], "M\xE4r");  // the bytes of code page 1252
  }
  EXPECT_EQ(values.long_month_names[0], "Januar");
  EXPECT_EQ(values.long_day_names[0], "Sonntag");
  EXPECT_EQ(values.long_day_names[6], "Samstag");
  EXPECT_EQ(values.long_day_names[1], "Montag");
  char expected[64];
  ASSERT_GT(::GetLocaleInfoA(kGerman, LOCALE_SSHORTDATE, expected, sizeof expected), 0);
  EXPECT_EQ(values.short_date_format, expected);
  // The pattern language then writes German names and separators.
  const DateTime sunday{2024, 12, 15, 9, 5, 7, 0, 0};
  EXPECT_EQ(FormatDatePattern("dddd d/mmmm/yyyy hh:nn", sunday, values),
            "Sonntag 15.Dezember.2024 09:05");
}

TEST(Win32Locale, TwelveHourClockPutsTheDesignatorWhereTheLocaleSays) {
  ThreadLocale english(kEnglishUs);
  if (!english.switched()) GTEST_SKIP() << "the system cannot switch the thread locale to English";
  const LocaleValues values = SystemLocaleValues();
  EXPECT_EQ(values.short_time_format, "h:mm AMPM");
  EXPECT_EQ(values.long_time_format, "h:mm:ss AMPM");
  EXPECT_EQ(values.time_am, "AM");
  EXPECT_EQ(values.time_pm, "PM");
  EXPECT_EQ(values.short_day_names[0], "Sun");
  EXPECT_EQ(values.long_month_names[11], "December");
}

TEST(Win32Locale, JapaneseValues) {
  ThreadLocale japanese(kJapanese);
  if (!japanese.switched())
    GTEST_SKIP() << "the system cannot switch the thread locale to Japanese";
  const LocaleValues values = SystemLocaleValues();
  EXPECT_EQ(values.date_separator, "/");
  // 24-hour clock without leading zero.
  EXPECT_EQ(values.short_time_format, "h:mm");
  EXPECT_EQ(values.long_time_format, "h:mm:ss");
  EXPECT_EQ(values.short_date_format.find_first_of("gG"), std::string::npos);
  if (::GetACP() != 932) {
    GTEST_SKIP()
        << "names in Japanese need the Japanese ANSI code page (run with LC_ALL=ja_JP.UTF-8 "
           "under Wine)";
  }
  EXPECT_TRUE(values.lead_bytes[0x83]);
  EXPECT_FALSE(values.lead_bytes['\\']);
  EXPECT_EQ(values.long_month_names[0], "1\x8C\x8E");  // "1月" in code page 932
  EXPECT_EQ(values.time_am, "\x8C\xDF\x91\x4F");       // "午前"
}

TEST(Win32Locale, EraCalendarsTakeTheEraForms) {
  const LeadByteTable single{};
  const LeadByteTable sjis = ShiftJisLeadBytes();
  struct Case {
    std::string format;
    int calendar;
    unsigned language;
    const LeadByteTable* lead_bytes;
    std::string expected;
  };
  const Case cases[] = {
      // The Japanese calendar: eras in place of Gregorian years, "gg" widened.
      {"gg y/M/d", CAL_JAPAN, kJapanese, &sjis, "ggg e/M/d"},
      {"yyyy/MM/dd", CAL_JAPAN, kJapanese, &sjis, "eeee/MM/dd"},
      {"YY.mm.dd", CAL_JAPAN, kJapanese, &sjis, "ee.mm.dd"},
      {"yyyyy", CAL_JAPAN, kJapanese, &sjis, "eeeee"},
      {"GGg", CAL_JAPAN, kJapanese, &sjis, "gggg"},
      {"gg yyy", CAL_TAIWAN, kTraditionalChinese, &single, "ggg eee"},
      {"yyyy-MM-dd", CAL_KOREA, kKorean, &single, "eeee-MM-dd"},
      // A trail byte that looks like "y" or "g" is part of its character.
      {"yyyy\x8Dy\x8Dg", CAL_JAPAN, kJapanese, &sjis, "eeee\x8Dy\x8Dg"},
      // East Asian locales with the Gregorian calendar lose the era letter.
      {"gg yyyy/M/d", CAL_GREGORIAN, kJapanese, &sjis, " yyyy/M/d"},
      {"G\x8Dg", CAL_GREGORIAN, kJapanese, &sjis, "\x8Dg"},
      {"yyyy/M/d gg", CAL_GREGORIAN, kTraditionalChinese, &single, "yyyy/M/d "},
      // Every other locale keeps its pattern as it is.
      {"gg yyyy", CAL_GREGORIAN, kGerman, &single, "gg yyyy"},
      {"gg yyyy", CAL_JAPAN, kGerman, &single, "ggg eeee"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AdaptDateFormat(c.format, c.calendar, c.language, *c.lead_bytes), c.expected)
        << c.format << " calendar " << c.calendar << " language " << c.language;
  }
}

TEST(Win32Locale, ShortEraNames) {
  const LeadByteTable sjis = ShiftJisLeadBytes();
  LeadByteTable big5{};  // lead bytes 0x81-0xFE
  for (int b = 0x81; b <= 0xFE; ++b) big5[b] = true;
  const std::string reiwa = "\x97\xDF\x98\x61";                   // 令和 in code page 932
  const std::string minguo = "\xA4\xA4\xB5\xD8\xA5\xC1\xB0\xEA";  // 中華民國 in code page 950
  struct Case {
    std::string era;
    int count;
    unsigned language;
    const LeadByteTable* lead_bytes;
    std::string expected;
  };
  const Case cases[] = {
      {reiwa, 1, kJapanese, &sjis, "\x97\xDF"},
      {reiwa, 2, kJapanese, &sjis, reiwa},
      {"AD", 1, kJapanese, &sjis, "A"},
      {minguo, 1, kTraditionalChinese, &big5, "\xA5\xC1\xB0\xEA"},  // 民國
      {minguo, 2, kTraditionalChinese, &big5, minguo},
      {"\xA4\xA4\xB5\xD8", 1, kTraditionalChinese, &big5, "\xA4\xA4\xB5\xD8"},
      {"n. Chr.", 1, kGerman, &big5, "n. Chr."},
      {"", 1, kJapanese, &sjis, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EraNameForCount(c.era, c.count, c.language, *c.lead_bytes), c.expected)
        << c.era << " count " << c.count;
  }
}

TEST(Win32Locale, EraCallbacksAskTheSystem) {
  // The year and era of the alternative calendar come from the system; whatever it answers, the
  // callbacks give its text for the moment asked.
  const LocaleValues values = SystemLocaleValues();
  ASSERT_TRUE(values.era_year);
  ASSERT_TRUE(values.era_name);
  const DateTime moment{2024, 12, 14, 0, 0, 0, 0, 6};
  SYSTEMTIME st{};
  st.wYear = 2024;
  st.wMonth = 12;
  st.wDay = 14;
  char expected[64];
  ASSERT_GT(::GetDateFormatA(::GetThreadLocale(), DATE_USE_ALT_CALENDAR | LOCALE_USE_CP_ACP, &st,
                             "yyyy", expected, sizeof expected),
            0);
  EXPECT_EQ(values.era_year(moment, true), expected);
  ASSERT_GT(::GetDateFormatA(::GetThreadLocale(), DATE_USE_ALT_CALENDAR | LOCALE_USE_CP_ACP, &st,
                             "gg", expected, sizeof expected),
            0);
  EXPECT_EQ(values.era_name(moment, 2), expected);
}

}  // namespace
}  // namespace taldrum
