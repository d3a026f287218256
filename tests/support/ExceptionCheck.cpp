#include "support/ExceptionCheck.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "varnel/connection/IdException.h"

namespace varnel::test {

std::string Describe(const Exception& e) {
  // The demangled type is what the compiler knows the object to be; ClassName is what the object
  // says of itself. A class that forgets its override shows up here.
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string type = demangled != nullptr ? demangled : typeid(e).name();
  std::free(demangled);
  if (type.rfind("varnel::", 0) == 0) type.erase(0, 8);
  if (type != e.ClassName()) return "type " + type + " calls itself " + e.ClassName();
  if (const auto* reply = dynamic_cast<const EIdProtocolReplyError*>(&e)) {
    type += "(" + std::to_string(reply->RejectedCode()) + ")";
  }
  return type + ": " + e.Message();
}

}  // namespace varnel::test
