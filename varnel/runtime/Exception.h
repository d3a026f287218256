#pragma once

#include <exception>
#include <string>

namespace varnel {

// The root of every error the system raises. It holds the message as bytes (never converted between
// code pages) and names its own class, which the tool's top-level report prints.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : Message_(std::move(message)) {}

  const std::string& Message() const noexcept { return Message_; }
  const char* what() const noexcept override { return Message_.c_str(); }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string Message_;
};

// Standard output (or another file) could not be written.
class EInOutError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EInOutError"; }
};

// A text that should be a decimal integer is not one.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EConvertError"; }
};

// Memory could not be obtained.
class EOutOfMemory : public Exception {
 public:
  EOutOfMemory() : Exception("Out of memory") {}
  const char* ClassName() const noexcept override { return "EOutOfMemory"; }
};

// A stream could not give or take all the bytes asked of it.
class EStreamError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EStreamError"; }
};

// A file could not be opened.
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
  const char* ClassName() const noexcept override { return "EFOpenError"; }
};

}  // namespace varnel
