#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "varnel/net/IdSocketException.h"

namespace varnel {

// The exceptions the connection layer raises, on top of the socket layer's (the root EIdException
// included). Every class carries a fixed English message set by its default constructor, except
// where a field says otherwise.

// A reply whose code is not among the allowed codes. The message is the last reply line as
// received.
class EIdProtocolReplyError : public EIdException {
 public:
  EIdProtocolReplyError(int32_t rejectedCode, std::string_view lastReplyLine)
      : EIdException(std::string(lastReplyLine)), RejectedCode_(rejectedCode) {}
  const char* ClassName() const noexcept override { return "EIdProtocolReplyError"; }
  int32_t RejectedCode() const noexcept { return RejectedCode_; }

 private:
  int32_t RejectedCode_;
};

class EIdTCPConnectionError : public EIdException {
 public:
  using EIdException::EIdException;
  const char* ClassName() const noexcept override { return "EIdTCPConnectionError"; }
};

class EIdNotEnoughDataInBuffer : public EIdTCPConnectionError {
 public:
  EIdNotEnoughDataInBuffer() : EIdTCPConnectionError("Not enough data in buffer.") {}
  const char* ClassName() const noexcept override { return "EIdNotEnoughDataInBuffer"; }
};

class EIdNoDataToRead : public EIdTCPConnectionError {
 public:
  EIdNoDataToRead() : EIdTCPConnectionError("No data to read.") {}
  const char* ClassName() const noexcept override { return "EIdNoDataToRead"; }
};

class EIdInterceptPropIsNil : public EIdTCPConnectionError {
 public:
  EIdInterceptPropIsNil()
      : EIdTCPConnectionError("InterceptEnabled cannot be set to true when Intercept is nil.") {}
  const char* ClassName() const noexcept override { return "EIdInterceptPropIsNil"; }
};

// A line on the connection grew past the connection's MaxLineLength without a terminator.
class EIdLineTooLong : public EIdTCPConnectionError {
 public:
  explicit EIdLineTooLong(int32_t maxLineLength)
      : EIdTCPConnectionError("Line too long: no line end within " + std::to_string(maxLineLength) +
                              " bytes.") {}
  const char* ClassName() const noexcept override { return "EIdLineTooLong"; }
};

// A multi-line reply ran past the connection's MaxReplyLines without its closing line.
class EIdReplyTooLong : public EIdTCPConnectionError {
 public:
  explicit EIdReplyTooLong(int32_t maxReplyLines)
      : EIdTCPConnectionError("Reply too long: no closing line within " +
                              std::to_string(maxReplyLines) + " lines.") {}
  const char* ClassName() const noexcept override { return "EIdReplyTooLong"; }
};

// A reply, or the bytes waiting on the control connection, grew past the connection's
// MaxReplyBytes.
class EIdReplyTooLarge : public EIdTCPConnectionError {
 public:
  explicit EIdReplyTooLarge(int32_t maxReplyBytes)
      : EIdTCPConnectionError("Reply too large: more than " + std::to_string(maxReplyBytes) +
                              " bytes.") {}
  const char* ClassName() const noexcept override { return "EIdReplyTooLarge"; }
};

// A bounded read saw nothing complete within its time limit: a reply not whole by its deadline,
// or a data connection silent for longer than its ReadTimeout.
class EIdReadTimeout : public EIdTCPConnectionError {
 public:
  EIdReadTimeout() : EIdTCPConnectionError("Read timed out.") {}
  const char* ClassName() const noexcept override { return "EIdReadTimeout"; }
};

}  // namespace varnel
