#pragma once

#include <string>

#include "varnel/runtime/Exception.h"

namespace varnel::test {

// The class name that an exception's C++ type and its ClassName agree on, the rejected code of a
// reply error in parentheses, then ": " and the message, e.g. "EIdProtocolReplyError(550): No.".
// One string, so that one assertion checks the class and the message together. When the C++ type
// and ClassName disagree the text says so ("type X calls itself Y"), which no expected text
// matches.
std::string Describe(const Exception& e);

// What the action raised, described as above, or "nothing" when it returned. Only the root
// Exception is caught: anything else goes on up and fails the test.
template <class Action>
std::string Raised(Action&& action) {
  try {
    action();
  } catch (const Exception& e) {
    return Describe(e);
  }
  return "nothing";
}

}  // namespace varnel::test
