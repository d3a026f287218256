// Raised and Describe, which every exception check of the library's tests goes through: a class,
// a number or a message left out of the description would let a wrong exception pass.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/ExceptionCheck.h"
#include "varnel/net/IdStack.h"
#include "varnel/runtime/Exception.h"

namespace varnel::test {
namespace {

// A class that forgets to name itself.
class ENameless : public EConvertError {
 public:
  using EConvertError::EConvertError;
};

TEST(ExceptionCheck, DescribesClassNumberAndMessage) {
  EXPECT_EQ(Raised([] {}), "nothing");
  EXPECT_EQ(Raised([] { throw EConvertError("'x' bad"); }), "EConvertError: 'x' bad");
  EXPECT_EQ(Raised([] { TIdStack::RaiseSocketError(10061); }),
            "EIdSocketError(10061): Socket Error # 10061\r\nConnection refused.");
  // The class the C++ type names and the one the object names must agree.
  EXPECT_EQ(Raised([] { throw ENameless("m"); }),
            "type test::(anonymous namespace)::ENameless calls itself EConvertError");
}

TEST(ExceptionCheck, LetsAnythingButTheRootExceptionPass) {
  EXPECT_THROW(Raised([] { throw std::runtime_error("not ours"); }), std::runtime_error);
}

}  // namespace
}  // namespace varnel::test
