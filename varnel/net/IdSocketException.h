#pragma once

#include <cstdint>
#include <string>

#include "varnel/runtime/Exception.h"

namespace varnel {

// The root of the network layers' exception family, and the exceptions the socket layer raises.
// Every class carries a fixed English message set by its default constructor, except where a
// field says otherwise. The layers above add their own classes to the family
// (connection/IdException.h, ftp/IdFTPException.h).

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

// The system's socket service refused to start (Windows Sockets' start-up call failed).
class EIdStackInitializationFailed : public EIdException {
 public:
  EIdStackInitializationFailed() : EIdException("Winsock Initialization Error.") {}
  const char* ClassName() const noexcept override { return "EIdStackInitializationFailed"; }
};

}  // namespace varnel
