#pragma once

#include <cstdint>
#include <string>

#include "varnel/runtime/Exception.h"

namespace varnel {

// The exception family of the network layers. Every class carries a fixed English message set by
// its default constructor, except where a field says otherwise.

class EIdException : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EIdException"; }
};

// An exception that reports a normal end of things rather than a fault.
class EIdSilentException : public EIdException {
 public:
  using EIdException::EIdException;
  const char* ClassName() const noexcept override { return "EIdSilentException"; }
};

// A reply whose code is not among the allowed codes. The message is the last reply line as
// received.
class EIdProtocolReplyError : public EIdException {
 public:
  EIdProtocolReplyError(int32_t rejectedCode, std::string lastReplyLine)
      : EIdException(std::move(lastReplyLine)), RejectedCode_(rejectedCode) {}
  const char* ClassName() const noexcept override { return "EIdProtocolReplyError"; }
  int32_t RejectedCode() const noexcept { return RejectedCode_; }

 private:
  int32_t RejectedCode_;
};

// A failed socket call. The number is a Windows Sockets error number; TIdStack builds the message.
class EIdSocketError : public EIdException {
 public:
  EIdSocketError(int32_t errorNumber, std::string message)
      : EIdException(std::move(message)), ErrorNumber_(errorNumber) {}
  const char* ClassName() const noexcept override { return "EIdSocketError"; }
  int32_t ErrorNumber() const noexcept { return ErrorNumber_; }

 private:
  int32_t ErrorNumber_;
};

class EIdConnClosedGracefully : public EIdSilentException {
 public:
  EIdConnClosedGracefully() : EIdSilentException("Connection Closed Gracefully.") {}
  const char* ClassName() const noexcept override { return "EIdConnClosedGracefully"; }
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

// A bounded read saw nothing complete within its time limit.
class EIdReadTimeout : public EIdTCPConnectionError {
 public:
  EIdReadTimeout() : EIdTCPConnectionError("Read timed out.") {}
  const char* ClassName() const noexcept override { return "EIdReadTimeout"; }
};

class EIdAlreadyConnected : public EIdException {
 public:
  EIdAlreadyConnected() : EIdException("Already connected.") {}
  const char* ClassName() const noexcept override { return "EIdAlreadyConnected"; }
};

class EIdInvalidSocket : public EIdException {
 public:
  EIdInvalidSocket() : EIdException("Cannot allocate socket.") {}
  const char* ClassName() const noexcept override { return "EIdInvalidSocket"; }
};

class EIdCouldNotBindSocket : public EIdException {
 public:
  EIdCouldNotBindSocket()
      : EIdException("Could not bind socket. Address and port are already in use.") {}
  const char* ClassName() const noexcept override { return "EIdCouldNotBindSocket"; }
};

// The listener's wait for an incoming connection ran past its bound.
class EIdAcceptTimeout : public EIdException {
 public:
  EIdAcceptTimeout() : EIdException("Timed out waiting for the incoming connection.") {}
  const char* ClassName() const noexcept override { return "EIdAcceptTimeout"; }
};

// A command argument holds a byte that would end the command line early (CR, LF or NUL), which
// would let the rest of the argument travel as a command of its own. Nothing is sent.
class EIdIllegalCommandArgument : public EIdException {
 public:
  EIdIllegalCommandArgument()
      : EIdException("Command argument contains CR, LF or NUL; the command was not sent.") {}
  const char* ClassName() const noexcept override { return "EIdIllegalCommandArgument"; }
};

// An active-mode data connection came from another host than the server on the control
// connection; it was closed unread, so that no other host can slip bytes into a transfer.
class EIdForeignDataConnection : public EIdException {
 public:
  EIdForeignDataConnection(const std::string& peer, const std::string& server)
      : EIdException("Refused a data connection from " + peer + ": the server is " + server + ".") {
  }
  const char* ClassName() const noexcept override { return "EIdForeignDataConnection"; }
};

// A passive-mode reply named a port that no connection can go to.
class EIdInvalidPassivePort : public EIdException {
 public:
  explicit EIdInvalidPassivePort(int32_t port)
      : EIdException("Passive reply names port " + std::to_string(port) + ", outside 1 to 65535.") {
  }
  const char* ClassName() const noexcept override { return "EIdInvalidPassivePort"; }
};

// The listener gave up before the server connected for the data.
class EIdDataConnectionNotAccepted : public EIdException {
 public:
  EIdDataConnectionNotAccepted() : EIdException("The data connection was not accepted.") {}
  const char* ClassName() const noexcept override { return "EIdDataConnectionNotAccepted"; }
};

}  // namespace varnel
