/*
 * Turns a file name pattern into a regular expression and uses it to read host, date and time back
 * out of a file's path. While a FileNameShape is constructed, ShapeBuilder takes the pattern token
 * by token from PatternTokenizer, appends an expression for each output and compiles the sum once
 * at the end. Each capturing group it opens adds one entry to groups_, and Match relies on that
 * order to know what a group holds. Other groups must therefore be written "(?:", or later fields
 * would be read from the wrong group.
 */
#include "core/file_name_shape.h"

#include <algorithm>
#include <charconv>

namespace taldrum {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Has no group of its own; Text wraps it in one, capturing or not.
constexpr char kHostRegex[] = R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})";

}  // namespace

// Walks a pattern as FormatDatePattern does and writes, in place of each output, a regular
// expression for every output it can have.
class ShapeBuilder {
 public:
  ShapeBuilder(FileNameShape& shape, const LocaleValues& locale) : shape_(shape), locale_(locale) {}

  void Build(std::string_view pattern) {
    Walk(pattern.empty() ? "c" : pattern, false);
    shape_.regex_ = std::regex(regex_, std::regex::ECMAScript | std::regex::optimize);
  }

 private:
  using Field = FileNameShape::Field;

  // Text written as it is. Folders may be separated by one or more "\" or "/" (the system takes
  // a run as one), and a name never starts with one: the path is always below the directory.
  void Text(std::string_view text) {
    for (char c : text) {
      if (IsSeparator(c)) {
        if (!at_start_ && !after_separator_) regex_ += R"([\\/])";
        after_separator_ = true;
        continue;
      }
      at_start_ = false;
      after_separator_ = false;
      // Only the first "%" is captured and becomes the host; a later one must look like an address
      // but is not compared with it.
      if (c == '%') {
        if (!host_captured_) {
          regex_ += "(";
          shape_.groups_.push_back(Field::kHost);
          host_captured_ = true;
        } else {
          regex_ += "(?:";
        }
        regex_ += kHostRegex;
        regex_ += ")";
      } else if (std::string_view("^$\\.*+?()[]{}|").find(c) != std::string_view::npos) {
        regex_ += '\\';
        regex_ += c;
      } else {
        regex_ += c;
      }
    }
  }

  // Appends raw expression text without escaping; clearing the two flags lets a separator that
  // follows be written.
  void Expression(std::string_view expression) {
    regex_ += expression;
    at_start_ = false;
    after_separator_ = false;
  }

  // A max of 0 means no upper limit: a year with min 4 gives (\d{4,}), a one-letter day (\d{1,2}).
  void Digits(Field field, int min, int max) {
    regex_ += "(";
    shape_.groups_.push_back(field);
    Expression("\\d{" + std::to_string(min) + "," + (max > 0 ? std::to_string(max) : "") + "})");
    if (field == Field::kYear || field == Field::kYear2 || field == Field::kMonth ||
        field == Field::kDay) {
      shape_.names_date_ = true;
    }
  }

  // Without a field the names must still match but are neither captured nor taken as a date, as
  // with weekday names, which come round each week.
  template <size_t N>
  void Names(const std::array<std::string, N>& names, std::optional<Field> field) {
    std::vector<std::string> sorted(names.begin(), names.end());
    // The longest first, so that "June" is not read as "Jun" followed by "e".
    std::sort(sorted.begin(), sorted.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    regex_ += field ? "(" : "(?:";
    if (field) {
      shape_.groups_.push_back(*field);
      shape_.names_date_ = true;
    }
    bool first = true;
    for (const std::string& name : sorted) {
      if (!first) regex_ += "|";
      first = false;
      // Each name stands at the same place in the path, so one name must not change whether the
      // next counts as the start.
      const bool was_start = at_start_;
      Text(name);
      at_start_ = was_start;
    }
    Expression(")");
  }

  void Alternatives(std::string_view a, std::string_view b) {
    regex_ += "(?:";
    Text(a);
    regex_ += "|";
    Text(b);
    Expression(")");
  }

  // An inserted pattern gets its own tokenizer, so an "h" outside does not turn its "m" into
  // minutes. With nested set, "c", "t" and five or more "d" write nothing, which also ends the
  // recursion when a locale's format contains them.
  void Walk(std::string_view pattern, bool nested) {
    PatternTokenizer tokens(pattern, locale_.lead_bytes);
    PatternToken token;
    while (tokens.Next(token)) {
      switch (token.kind) {
        case PatternToken::Kind::kText:
          Text(token.text);
          break;
        case PatternToken::Kind::kDateSeparator:
          Text(locale_.date_separator);
          break;
        case PatternToken::Kind::kTimeSeparator:
          Text(locale_.time_separator);
          break;
        case PatternToken::Kind::kDesignator:
          Alternatives(token.text, token.other);
          break;
        case PatternToken::Kind::kLocaleDesignator:
          Alternatives(locale_.time_am, locale_.time_pm);
          break;
        case PatternToken::Kind::kField:
          FieldExpression(token, nested);
          break;
      }
    }
  }

  void FieldExpression(const PatternToken& field, bool nested) {
    const size_t count = field.count;
    const int two_or_one = count >= 2 ? 2 : 1;
    switch (field.letter) {
      case 'y':
        if (count <= 2) {
          Digits(Field::kYear2, 2, 2);
        } else {
          // Greedy matching gives back what later fields need: for "yyyymmdd", 20241214 leaves two
          // digits each for month and day, so the year is 2024.
          Digits(Field::kYear, 4, 0);
        }
        break;
      case 'm':
        if (count <= 2) {
          Digits(Field::kMonth, static_cast<int>(count), 2);
        } else if (count == 3) {
          Names(locale_.short_month_names, Field::kMonthShort);
        } else {
          Names(locale_.long_month_names, Field::kMonthLong);
        }
        break;
      case 'd':
        if (count <= 2) {
          Digits(Field::kDay, static_cast<int>(count), 2);
        } else if (count == 3) {
          Names(locale_.short_day_names, std::nullopt);
        } else if (count == 4) {
          Names(locale_.long_day_names, std::nullopt);
        } else if (!nested) {
          Walk(count == 5 ? locale_.short_date_format : locale_.long_date_format, true);
        }
        break;
      case 'h':
        Digits(Field::kHour, two_or_one, 2);
        break;
      case 'n':
        Digits(Field::kMinute, two_or_one, 2);
        break;
      case 's':
        Digits(Field::kSecond, two_or_one, 2);
        break;
      case 'z':
        // Not captured, since NamedFile has no milliseconds: "z" takes one to three digits, "zzz"
        // and longer exactly three.
        Expression("\\d{" + std::to_string(std::min<size_t>(count, 3)) + ",3}");
        break;
      case 't':
        if (!nested) Walk(count == 1 ? locale_.short_time_format : locale_.long_time_format, true);
        break;
      case 'c':
        if (!nested) {
          Walk(locale_.short_date_format, true);
          // The time is left out at midnight.
          regex_ += "(?:";
          Text(" ");
          Walk(locale_.long_time_format, true);
          Expression(")?");
        }
        break;
      case 'e':
        if (locale_.era_year) {
          // The callback may return an empty text, so no digit is required; the era year is not
          // read back, yet the name still counts as dated.
          Expression("\\d*");
          shape_.names_date_ = true;
        }
        break;
      case 'g':
        if (locale_.era_name) Expression(R"([^\\/]*?)");
        break;
    }
  }

  FileNameShape& shape_;
  const LocaleValues& locale_;
  std::string regex_;
  bool at_start_ = true;
  bool after_separator_ = false;
  bool host_captured_ = false;
};

FileNameShape::FileNameShape(std::string_view pattern, const LocaleValues& locale)
    : locale_(locale) {
  ShapeBuilder(*this, locale_).Build(pattern);
}

std::optional<NamedFile> FileNameShape::Match(std::string_view relative) const {
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(relative.begin(), relative.end(), match, regex_)) return std::nullopt;
  NamedFile named;
  for (size_t g = 0; g < groups_.size(); ++g) {
    // Group 0 is the whole match, so the fields start at 1. When the pattern writes a field twice,
    // the later group wins.
    const auto& group = match[g + 1];
    // An optional time that is absent, as "c" leaves it out at midnight, keeps its fields at -1.
    if (!group.matched) continue;
    const std::string text = group.str();
    int number = -1;
    // If the text starts with no digit or the number overflows, from_chars leaves the -1 in place.
    std::from_chars(text.data(), text.data() + text.size(), number);
    const auto month_of = [&](const std::array<std::string, 12>& names) {
      for (size_t m = 0; m < names.size(); ++m) {
        if (names[m] == text) return static_cast<int>(m) + 1;
      }
      return -1;
    };
    switch (groups_[g]) {
      case Field::kHost:
        named.host = text;
        break;
      case Field::kYear2:
        // "24" becomes 2024 and "99" becomes 2099.
        named.year = 2000 + number;
        break;
      case Field::kYear:
        named.year = number;
        break;
      case Field::kMonth:
        named.month = number;
        break;
      case Field::kMonthShort:
        named.month = month_of(locale_.short_month_names);
        break;
      case Field::kMonthLong:
        named.month = month_of(locale_.long_month_names);
        break;
      case Field::kDay:
        named.day = number;
        break;
      case Field::kHour:
        named.hour = number;
        break;
      case Field::kMinute:
        named.minute = number;
        break;
      case Field::kSecond:
        named.second = number;
        break;
    }
  }
  return named;
}

}  // namespace taldrum
