// Pieces of the Windows back ends that depend on no system state, so tests can feed them any
// code page's lead bytes.
#ifndef TALDRUM_CORE_PLATFORM_WIN32_H_
#define TALDRUM_CORE_PLATFORM_WIN32_H_

#include <array>
#include <string>
#include <string_view>

namespace taldrum {

/// Lead bytes of a double-byte code page; all false for a single-byte one.
using LeadByteTable = std::array<bool, 256>;

/// The lead bytes of the ANSI code page, the one every "A" function speaks.
LeadByteTable AnsiLeadBytes();

/// `path` cut after its last "\" or ":"; the trail byte of a double-byte character never counts.
/// "" when there is neither.
std::string DirectoryPart(std::string_view path, const LeadByteTable& lead_bytes);

/// The date pattern as the locale's calendar needs it: for the Japanese, Taiwanese and Korean
/// calendars the era forms ("gg" -> "ggg", "yyyy" -> "eeee", "yy" -> "ee", "y" -> "e"); for other
/// Chinese, Japanese and Korean locales without the era letter "g". `calendar_type` is the
/// locale's LOCALE_ICALENDARTYPE, `language` its LANGID.
std::string AdaptDateFormat(std::string_view format, int calendar_type, unsigned language,
                            const LeadByteTable& lead_bytes);

/// The era name for a run of `count` letters "g", from the system's full era name `era`: with
/// count 1 a Japanese locale keeps the first character, a Traditional Chinese one the third and
/// fourth of a four-character name.
std::string EraNameForCount(std::string era, int count, unsigned language,
                            const LeadByteTable& lead_bytes);

}  // namespace taldrum

#endif  // TALDRUM_CORE_PLATFORM_WIN32_H_
