/*
 * Loads INI text into ordered sections of ordered lines, answers lookups by section and key, and
 * writes everything back as text. Parse fills sections_ through AddSection and AddLine, which also
 * keep maps from upper-cased names to the index of the last entry so named; lookups go through
 * those maps. Edits change memory alone until UpdateFile hands ToText's output to
 * ReplaceFileContent. The two section-list functions build on this, treating a section as a list
 * of strings.
 */
#include "core/settings.h"

#include <algorithm>
#include <utility>

#include "core/platform.h"

namespace taldrum {

namespace {

// Bytes 0 to 32 are blanks to the file syntax: tabs and stray control characters included.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

// The result is a view into the caller's text, so it must not outlive it; text of blanks alone
// gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// When ReadWholeFile returns no text the object stays empty but keeps its path, so a later
// UpdateFile can still write there.
MemIniFile::MemIniFile(std::string path) : path_(std::move(path)) {
  if (std::optional<std::string> text = ReadWholeFile(path_)) Parse(*text);
}

MemIniFile MemIniFile::FromText(std::string_view text, std::string path) {
  MemIniFile ini;
  ini.path_ = std::move(path);
  ini.Parse(text);
  return ini;
}

void MemIniFile::Parse(std::string_view text) {
  // Text ends at the first NUL, which is also why a UTF-16 file reads as empty.
  text = text.substr(0, text.find('\0'));
  // Points into sections_, whose growth can move its elements, so it is set anew after each
  // AddSection.
  Section* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(pos, end - pos));
    // CR LF is one line end; a lone CR or LF is one too.
    pos = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);

    // Comments and empty lines are not stored, so a save drops them. A semicolon further along a
    // line is ordinary text.
    if (line.empty() || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      AddSection(std::string(Trim(line.substr(1, line.size() - 2))));
      current = &sections_.back();
      continue;
    }
    // Lines ahead of the first section header belong nowhere and are dropped.
    if (current == nullptr) continue;
    // The first equals sign splits the line: "0=a=b" has key 0 and value a=b.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      AddLine(*current, Line{false, {}, std::string(line)});
    } else {
      AddLine(*current, Line{true, std::string(Trim(line.substr(0, eq))),
                             std::string(Trim(line.substr(eq + 1)))});
    }
  }
}

void MemIniFile::AddSection(std::string name) {
  // The size before the push is the new section's index. A repeated name overwrites the entry, so
  // lookups find the last one. The name must be read here, before it is moved from.
  last_section_[UpperName(name)] = sections_.size();
  sections_.push_back(Section{std::move(name), {}, {}});
}

void MemIniFile::AddLine(Section& section, Line line) {
  if (line.has_key) section.last_line[UpperName(line.key)] = section.lines.size();
  section.lines.push_back(std::move(line));
}

// The pointer is valid until a section is added or erased.
const MemIniFile::Section* MemIniFile::FindSection(std::string_view name) const {
  const auto found = last_section_.find(UpperName(name));
  return found == last_section_.end() ? nullptr : &sections_[found->second];
}

MemIniFile::Section* MemIniFile::FindSection(std::string_view name) {
  return const_cast<Section*>(std::as_const(*this).FindSection(name));
}

// The default stands in for a missing section or key; a key present with an empty value returns
// the empty text.
std::string MemIniFile::ReadString(std::string_view section, std::string_view key,
                                   std::string_view default_value) const {
  if (const Section* s = FindSection(section)) {
    const auto found = s->last_line.find(UpperName(key));
    if (found != s->last_line.end()) return s->lines[found->second].value;
  }
  return std::string(default_value);
}

// An empty text does not parse, so a missing key, an empty value and a malformed number all give
// the default.
int32_t MemIniFile::ReadInteger(std::string_view section, std::string_view key,
                                int32_t default_value) const {
  return ParseInteger(ReadString(section, key, "")).value_or(default_value);
}

std::vector<std::string> MemIniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  if (const Section* s = FindSection(section)) {
    for (const Line& line : s->lines) keys.push_back(line.has_key ? line.key : std::string());
  }
  return keys;
}

// A replaced line keeps its position but takes the new key's spelling; its map entry stays right
// because both spellings have the same upper-case form. The value is stored untrimmed.
void MemIniFile::WriteString(std::string_view section, std::string_view key,
                             std::string_view value) {
  Section* s = FindSection(section);
  if (s == nullptr) {
    AddSection(std::string(section));
    s = &sections_.back();
  }
  Line line{true, std::string(key), std::string(value)};
  const auto found = s->last_line.find(UpperName(key));
  if (found != s->last_line.end()) {
    s->lines[found->second] = std::move(line);
  } else {
    AddLine(*s, std::move(line));
  }
}

// Removes just the last section of the name, so an earlier one of that name becomes visible to
// lookups.
void MemIniFile::EraseSection(std::string_view section) {
  const auto found = last_section_.find(UpperName(section));
  if (found == last_section_.end()) return;
  sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(found->second));
  // The sections behind it moved up, and an earlier one of the name may now be the last.
  last_section_.clear();
  // Going upwards lets the last of several equal names win, as in AddSection.
  for (size_t i = 0; i < sections_.size(); ++i) last_section_[UpperName(sections_[i].name)] = i;
}

bool SameName(std::string_view a, std::string_view b) { return UpperName(a) == UpperName(b); }

std::string MemIniFile::ToText() const {
  std::string text;
  for (const Section& s : sections_) {
    text += "[" + s.name + "]\r\n";
    for (const Line& line : s.lines) {
      if (line.has_key) text += line.key + "=";
      text += line.value + "\r\n";
    }
    text += "\r\n";
  }
  return text;
}

void MemIniFile::UpdateFile() const { ReplaceFileContent(path_, ToText()); }

// The whole value must be a number: an inner blank, a stray character or a lone sign gives
// nullopt.
std::optional<int32_t> MemIniFile::ParseInteger(std::string_view value) {
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  if (value.empty()) return std::nullopt;

  uint32_t magnitude = 0;
  if (value.front() == '$' || value.front() == 'x' || value.front() == 'X' ||
      (value.size() >= 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X'))) {
    value.remove_prefix(value.front() == '0' ? 2 : 1);
    if (value.empty()) return std::nullopt;
    for (char c : value) {
      int digit = HexDigit(c);
      // Above 0x0FFFFFFF the top four bits are in use and the shift would lose them: $FFFFFFFF
      // passes and gives -1, while a ninth significant digit fails.
      if (digit < 0 || magnitude > 0x0FFFFFFFu) return std::nullopt;
      magnitude = magnitude << 4 | static_cast<uint32_t>(digit);
    }
    // The 32 bits are a signed number first; the sign then negates it, wrapping like the CPU.
    if (negative) magnitude = 0u - magnitude;
    return static_cast<int32_t>(magnitude);
  }

  // The negative range reaches one further, so -2147483648 is accepted and 2147483648 is not.
  // Checking after each digit also keeps the 64-bit n from overflowing.
  const uint64_t limit = negative ? 2147483648u : 2147483647u;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > limit) return std::nullopt;
  }
  magnitude = static_cast<uint32_t>(n);
  // Negating as unsigned avoids signed overflow for 2147483648, which has no positive int32_t
  // form.
  if (negative) magnitude = 0u - magnitude;
  return static_cast<int32_t>(magnitude);
}

std::vector<std::string> ReadSectionList(const MemIniFile& settings, std::string_view section) {
  std::vector<std::string> values;
  // Each key is looked up again rather than its own line read, so duplicates yield their last
  // value and a keyless line the empty key's.
  for (const std::string& key : settings.ReadSection(section)) {
    values.push_back(settings.ReadString(section, key, ""));
  }
  return values;
}

void WriteSectionList(MemIniFile& settings, std::string_view section,
                      const std::vector<std::string>& lines) {
  // Without the erase, entries of a longer former list would remain behind the new ones.
  settings.EraseSection(section);
  for (size_t i = 0; i < lines.size(); ++i) {
    // A blank line is one the next load would trim to nothing.
    if (!std::all_of(lines[i].begin(), lines[i].end(), IsBlank)) {
      // The key is the position in lines, so skipped blanks leave gaps: alpha, blank, beta gives
      // keys 0 and 2. The first write creates the section if none is left.
      settings.WriteString(section, std::to_string(i), lines[i]);
    }
  }
}

}  // namespace taldrum
