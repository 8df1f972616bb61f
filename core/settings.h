// The settings object: a section-and-key text file held whole in memory. The settings file
// "taldrum.ini" and the language files share its syntax.
#ifndef TALDRUM_CORE_SETTINGS_H_
#define TALDRUM_CORE_SETTINGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace taldrum {

/// An in-memory copy of a settings file. Reads answer from memory; only UpdateFile() writes.
/// Section names and keys compare without regard to letter case; where one occurs more than
/// once, lookups find the last occurrence. Main thread only.
class MemIniFile {
 public:
  /// Loads `path` whole. An empty path, a missing file or a folder gives an empty object.
  /// Throws Error("Cannot open file \"<path>\". <system text>") when the file cannot be read.
  explicit MemIniFile(std::string path);

  /// An object built from `text` by the read syntax, remembering `path` for UpdateFile().
  static MemIniFile FromText(std::string_view text, std::string path = {});

  /// The value of the key's last line in the section's last occurrence, else `default_value`.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view default_value) const;
  /// The value converted by ParseInteger(), else `default_value`.
  int32_t ReadInteger(std::string_view section, std::string_view key,
                      int32_t default_value) const;
  /// The keys of all lines of the section in order, duplicates included; "" for a keyless line.
  std::vector<std::string> ReadSection(std::string_view section) const;

  /// Sets a key's value in memory, appending the section or the line when absent.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  /// Removes the section's last occurrence with all its lines.
  void EraseSection(std::string_view section);

  /// The object in the written syntax: "[name]" CR LF, its lines, an empty line, per section.
  std::string ToText() const;
  /// Replaces the file at FileName() with ToText() in one step; on failure the former file stays.
  /// Throws Error("Cannot create file \"<path>\". <system text>") or Error("Stream write error").
  void UpdateFile() const;

  const std::string& FileName() const { return path_; }

  /// The integer rules: optional sign, then "$"/"x"/"X"/"0x"/"0X" and 32-bit hex, or a decimal
  /// within the 32-bit signed range; nothing else. nullopt when `value` is not such a number.
  static std::optional<int32_t> ParseInteger(std::string_view value);

 private:
  struct Line {
    bool has_key;
    std::string key;    // empty for a keyless line
    std::string value;  // the whole text for a keyless line
  };
  // Where a name is kept by the last line or section that bears it, by its upper-case form: a
  // lookup costs the same however long the file, so reading a list of n entries costs n, not n*n.
  using NameIndex = std::unordered_map<std::string, size_t>;
  struct Section {
    std::string name;
    std::vector<Line> lines;
    NameIndex last_line;  // keyed lines only
  };

  MemIniFile() = default;
  void Parse(std::string_view text);
  void AddSection(std::string name);
  static void AddLine(Section& section, Line line);
  const Section* FindSection(std::string_view name) const;
  Section* FindSection(std::string_view name);

  std::string path_;
  std::vector<Section> sections_;
  NameIndex last_section_;
};

/// The form under which a section name or key is looked up, letter case aside: by the system's
/// upper-case mapping for the ANSI code page on Windows (settings-win32.cc), by ASCII letters
/// elsewhere, where the 8-bit text is UTF-8 (settings-posix.cc).
std::string UpperName(std::string_view name);
/// True when two section names or keys are the same name: their UpperName()s are equal.
bool SameName(std::string_view a, std::string_view b);

/// The values of a section in the order of its keys, each key looked up again (so a duplicated
/// key yields its last value at both places, a keyless line the empty key's value).
std::vector<std::string> ReadSectionList(const MemIniFile& settings, std::string_view section);

/// Replaces the section by the non-blank lines of `lines`, each under its index among all lines.
void WriteSectionList(MemIniFile& settings, std::string_view section,
                      const std::vector<std::string>& lines);

}  // namespace taldrum

#endif  // TALDRUM_CORE_SETTINGS_H_
