// Fuzz target: the settings object. Any bytes are loaded as a settings file; the object must
// survive its own write-back (load(write(load(x))) == load(x)), and every lookup, and every
// change made by the writing operations, must agree with a plain model of the rules that scans
// everything from the end, as the rules are worded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

namespace {

using taldrum::MemIniFile;
using taldrum::SameName;

// The model: sections and lines in file order, looked up by scanning.
struct Line {
  bool has_key;
  std::string key;
  std::string value;
};
struct Section {
  std::string name;
  std::vector<Line> lines;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

std::vector<Section> Load(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::vector<Section> sections;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    const std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++pos;
    if (line.empty() || line[0] == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      sections.push_back({std::string(Trim(line.substr(1, line.size() - 2))), {}});
    } else if (!sections.empty()) {
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) {
        sections.back().lines.push_back({false, "", std::string(line)});
      } else {
        sections.back().lines.push_back(
            {true, std::string(Trim(line.substr(0, eq))), std::string(Trim(line.substr(eq + 1)))});
      }
    }
  }
  return sections;
}

Section* Find(std::vector<Section>& sections, std::string_view name) {
  for (size_t i = sections.size(); i > 0; --i) {
    if (SameName(sections[i - 1].name, name)) return &sections[i - 1];
  }
  return nullptr;
}

Line* FindKey(Section& section, std::string_view key) {
  for (size_t i = section.lines.size(); i > 0; --i) {
    Line& line = section.lines[i - 1];
    if (line.has_key && SameName(line.key, key)) return &line;
  }
  return nullptr;
}

std::string Write(const std::vector<Section>& sections) {
  std::string text;
  for (const Section& s : sections) {
    text += "[" + s.name + "]\r\n";
    for (const Line& line : s.lines) {
      text += (line.has_key ? line.key + "=" : "") + line.value + "\r\n";
    }
    text += "\r\n";
  }
  return text;
}

// The same name in the other letter case, as far as letters have one.
std::string OtherCase(std::string name) {
  for (char& c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) c ^= 32;
  }
  return name;
}

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// Every section name and key of the model, in another letter case too, read from both.
void CompareLookups(std::vector<Section>& model, const MemIniFile& ini) {
  for (const Section& s : model) {
    for (const std::string& name : {s.name, OtherCase(s.name), std::string("no such section")}) {
      Section* found = Find(model, name);
      std::vector<std::string> keys;
      if (found) {
        for (const Line& line : found->lines) keys.push_back(line.has_key ? line.key : "");
      }
      if (ini.ReadSection(name) != keys) Fail("keys of a section differ", name);
      keys.push_back("no such key");
      for (const std::string& key : keys) {
        const Line* line = found ? FindKey(*found, key) : nullptr;
        const std::string expected = line ? line->value : "<default>";
        if (ini.ReadString(name, key, "<default>") != expected) {
          Fail("a value differs", name + "/" + key);
        }
        if (ini.ReadString(name, OtherCase(key), "<default>") != expected) {
          Fail("a value differs by the key's case", name + "/" + key);
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  MemIniFile ini = MemIniFile::FromText(input);
  std::vector<Section> model = Load(input);

  const std::string written = ini.ToText();
  if (written != Write(model)) Fail("the written text differs from the model's", written);
  CompareLookups(model, ini);
  // The written form loads back into the same object: load(write(load(x))) == load(x).
  const MemIniFile reloaded = MemIniFile::FromText(written);
  if (reloaded.ToText() != written) Fail("a write-back does not load back", written);
  CompareLookups(model, reloaded);

  // Changes derived from the content itself, so that plain settings files make good seeds: a
  // key written again in another case, a new key, a section erased; then everything compared.
  size_t step = 0;
  const std::vector<Section> before = model;
  for (const Section& s : before) {
    for (const Line& line : s.lines) {
      ++step;
      const std::string name = step % 2 == 0 ? OtherCase(s.name) : s.name;
      std::string key = line.has_key ? line.key : line.value;
      if (step % 3 == 0) key += "x";
      const std::string value = "v" + std::to_string(step);
      if (step % 7 == 6) {
        ini.EraseSection(name);
        if (Section* found = Find(model, name)) model.erase(model.begin() + (found - model.data()));
      } else {
        ini.WriteString(name, key, value);
        Section* found = Find(model, name);
        if (!found) {
          model.push_back({name, {}});
          found = &model.back();
        }
        if (Line* old = FindKey(*found, key)) {
          *old = {true, key, value};
        } else {
          found->lines.push_back({true, key, value});
        }
      }
    }
  }
  if (ini.ToText() != Write(model)) Fail("changes differ from the model's", ini.ToText());
  CompareLookups(model, ini);
  return 0;
}
