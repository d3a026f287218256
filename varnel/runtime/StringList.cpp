/*
 * Joins the lines into one text and cuts a text back into lines. Both work on a local result, and
 * SetText moves its lines into Strings_ only once the whole text is cut.
 */
#include "varnel/runtime/StringList.h"

#include <utility>

namespace varnel {

int32_t TStringList::Add(std::string s) {
  Strings_.push_back(std::move(s));
  return Count() - 1;
}

std::string TStringList::Text() const {
  size_t length = 0;
  for (const std::string& line : Strings_) length += line.size() + 2;
  std::string text;
  text.reserve(length);
  for (const std::string& line : Strings_) {
    text += line;
    text += "\r\n";
  }
  return text;
}

void TStringList::SetText(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t stop = text.find_first_of("\r\n", start);
    if (stop == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, stop - start));
    start = stop + 1;
    // A pair is one line end: in "a\r\nb" stop is 1, so start becomes 2 and then 3.
    if (text[stop] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  Strings_ = std::move(lines);
}

}  // namespace varnel
