#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel::fuzz {

// A plain, slow reading of the settings-file format, written apart from the reader (TIniFile) so
// that the fuzz targets can hold the reader, and the tool's use of it, to it.
//
// A UTF-8 byte-order mark at the start is no part of the first line; lines end with LF or CR LF;
// blanks are spaces and tabs; ';' and '#' start comments; "[name" up to "]" opens a section; the
// first "key = value" of a section wins, the first such section too; a value in matching quotes
// loses them and is cut to kModelMaxValue bytes. Names are compared without regard to ASCII
// letter case.

constexpr size_t kModelMaxValue = 2047;

// One line of the file, classified.
struct TModelLine {
  enum class TKind { Other, Section, Entry } Kind = TKind::Other;
  std::string Name;  // the section's or key's name, in lower case
  std::string Value;
};

std::vector<TModelLine> ParseSettingsModel(std::string_view content);

// The value the lines give the key in the section, or null when they give none.
const std::string* LookupSettingModel(const std::vector<TModelLine>& lines,
                                      std::string_view section, std::string_view key);

// The text with ASCII letters made lower or upper case.
std::string ModelLower(std::string_view s);
std::string ModelUpper(std::string_view s);

}  // namespace varnel::fuzz
