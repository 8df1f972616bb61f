// The shape of the message file names that one file name pattern produces: which files below the
// executable's directory are message files, whose sender they hold and what time their name says.
#ifndef TALDRUM_CORE_FILE_NAME_SHAPE_H_
#define TALDRUM_CORE_FILE_NAME_SHAPE_H_

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "core/date_pattern.h"

namespace taldrum {

/// What a message file's name tells: the sender and the date-time fields the pattern writes;
/// a field the pattern does not write is -1.
struct NamedFile {
  std::string host;  // empty when the pattern holds no "%"
  int year = -1;
  int month = -1;
  int day = -1;
  int hour = -1;
  int minute = -1;
  int second = -1;
};

/// The names one pattern can produce, read by the rules of FormatDatePattern: its literal parts as
/// they are, a dotted IPv4 address where "%" stands, digits where numbers stand and the locale's
/// names where names stand. Immutable once made; any thread.
class FileNameShape {
 public:
  FileNameShape(std::string_view pattern, const LocaleValues& locale);

  /// True when the names carry a year, a month or a day of the month, so that a file's name
  /// changes as days pass. Without one a sender's file is written to for ever.
  bool NamesDate() const { return names_date_; }

  /// `relative`: a file's path below the directory, folders separated by "\" or "/". nullopt when
  /// the pattern cannot have produced it.
  std::optional<NamedFile> Match(std::string_view relative) const;

 private:
  enum class Field {
    kHost,
    kYear2,
    kYear,
    kMonth,
    kMonthShort,
    kMonthLong,
    kDay,
    kHour,
    kMinute,
    kSecond
  };
  std::regex regex_;
  std::vector<Field> groups_;  // the field each capture group holds, in order
  LocaleValues locale_;        // for month names read back
  bool names_date_ = false;

  friend class ShapeBuilder;
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_FILE_NAME_SHAPE_H_
