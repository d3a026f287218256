#include "support/TestLabels.h"

#include <string>
#include <utility>
#include <vector>

namespace varnel::test {
namespace {

// Filled by the declarations' static initialisers, in whatever order the program's files run
// them; a function's own static, so that it exists before the first of them.
std::vector<std::pair<std::string, std::string>>& Declarations() {
  static std::vector<std::pair<std::string, std::string>> declarations;
  return declarations;
}

}  // namespace

bool DeclareTestLabels(const char* pattern, const char* labels) {
  std::string list;
  for (const char* c = labels; *c != '\0'; ++c) {
    if (*c != ' ') {
      list += *c;
    } else if (!list.empty() && list.back() != ';') {
      list += ';';
    }
  }
  if (!list.empty() && list.back() == ';') list.pop_back();
  Declarations().emplace_back(pattern, list);
  return true;
}

void PrintTestLabels(std::FILE* out) {
  for (const auto& [pattern, labels] : Declarations()) {
    std::fprintf(out, "%s\t%s\n", pattern.c_str(), labels.c_str());
  }
}

}  // namespace varnel::test
