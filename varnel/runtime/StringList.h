#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// An ordered list of byte strings, which can be filled from one text cut into lines and joined
// back into one.
class TStringList {
 public:
  using const_iterator = std::vector<std::string>::const_iterator;

  TStringList() = default;

  int32_t Count() const noexcept { return static_cast<int32_t>(Strings_.size()); }
  // The line at index 0 <= index < Count().
  const std::string& Strings(int32_t index) const { return Strings_[static_cast<size_t>(index)]; }
  const std::string& operator[](int32_t index) const { return Strings(index); }

  // Appends a line and gives its index.
  int32_t Add(std::string s);
  void Clear() noexcept { Strings_.clear(); }

  const_iterator begin() const noexcept { return Strings_.begin(); }
  const_iterator end() const noexcept { return Strings_.end(); }

  // Every line followed by CR LF, in order; the empty text for an empty list.
  std::string Text() const;

  // Replaces the content with the lines of text. The text is cut at every CR LF pair, every lone
  // CR and every lone LF; each piece becomes one line without its line end. A line end at the very
  // end of the text makes no empty last line, while two line ends in a row make an empty line
  // between them. A zero byte ends the text: what follows it is dropped. Runs in time linear in the
  // length of the text; when memory runs out, the list keeps its former content.
  void SetText(std::string_view text);

 private:
  std::vector<std::string> Strings_;
};

}  // namespace varnel
