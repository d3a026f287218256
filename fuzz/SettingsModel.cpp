/*
 * Turns settings text into one record per line, in file order, and answers lookups by scanning
 * those records from the top. Parsing stores names in lower case and the lookup lowers the names
 * it is given, so plain equality is enough to match them. Values keep their letter case.
 */
#include "fuzz/SettingsModel.h"

#include <algorithm>

namespace varnel::fuzz {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Blankless(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ModelLower(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string ModelUpper(std::string_view s) {
  std::string upper(s);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::vector<TModelLine> ParseSettingsModel(std::string_view content) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (content.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    content.remove_prefix(kByteOrderMark.size());
  }
  std::vector<TModelLine> parsed;
  parsed.reserve(static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) + 1);
  while (!content.empty()) {
    const size_t lf = content.find('\n');
    std::string_view raw = content.substr(0, lf);
    // Without a LF the rest is the last line and emptying the content ends the loop; a LF at the
    // very end adds no extra blank line.
    content = lf == std::string_view::npos ? std::string_view() : content.substr(lf + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = Blankless(raw);
    TModelLine entry;
    if (line.empty() || line[0] == ';' || line[0] == '#') {
      // A comment or a blank line.
    } else if (line[0] == '[') {
      entry.Kind = TModelLine::TKind::Section;
      const std::string_view rest = line.substr(1);
      // With no ']' the find gives npos, so the whole rest of the line becomes the name.
      entry.Name = ModelLower(Blankless(rest.substr(0, rest.find(']'))));
    } else if (const size_t equals = line.find('='); equals != std::string_view::npos) {
      entry.Kind = TModelLine::TKind::Entry;
      entry.Name = ModelLower(Blankless(line.substr(0, equals)));
      std::string_view value = Blankless(line.substr(equals + 1));
      // The size test keeps a lone quote from counting as both opening and closing; blanks inside
      // the quotes survive.
      if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
        value = value.substr(1, value.size() - 2);
      }
      // Cut after the quotes are gone, so a quoted value of 2,049 bytes keeps all 2,047 inside.
      entry.Value = std::string(value.substr(0, kModelMaxValue));
    }
    parsed.push_back(std::move(entry));
  }
  return parsed;
}

// The result points into `lines` and is valid only while that vector is alive and unchanged.
const std::string* LookupSettingModel(const std::vector<TModelLine>& lines,
                                      std::string_view section, std::string_view key) {
  const std::string wantSection = ModelLower(section);
  const std::string wantKey = ModelLower(key);
  bool inside = false;
  for (const TModelLine& line : lines) {
    // Entries before the first section never match, and a repeated section is searched again if
    // its earlier occurrence lacked the key.
    if (line.Kind == TModelLine::TKind::Section) inside = line.Name == wantSection;
    if (line.Kind == TModelLine::TKind::Entry && inside && line.Name == wantKey) {
      return &line.Value;
    }
  }
  return nullptr;
}

}  // namespace varnel::fuzz
