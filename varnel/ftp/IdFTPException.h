#pragma once

#include <cstdint>
#include <string>

#include "varnel/connection/IdException.h"

namespace varnel {

// The exceptions only the FTP client and its data listener raise; the rest of the family comes
// from the layers below.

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

// A passive-mode reply named a port that no connection can go to.
class EIdInvalidPassivePort : public EIdException {
 public:
  explicit EIdInvalidPassivePort(int32_t port)
      : EIdException("Passive reply names port " + std::to_string(port) + ", outside 1 to 65535.") {
  }
  const char* ClassName() const noexcept override { return "EIdInvalidPassivePort"; }
};

// A reply to EPSV that does not name a port as "(|||port|)" (any one delimiter from "!" to "~"
// but a digit, three times before the port and once after it).
class EIdInvalidExtendedPassiveReply : public EIdException {
 public:
  EIdInvalidExtendedPassiveReply()
      : EIdException("Extended passive reply names no port as (|||port|).") {}
  const char* ClassName() const noexcept override { return "EIdInvalidExtendedPassiveReply"; }
};

// The peer said it was done (an FTP server's completion reply), but no connection came that the
// listener could take.
class EIdNoDataConnection : public EIdException {
 public:
  EIdNoDataConnection()
      : EIdException("The peer reported the transfer done, but no data connection came from it.") {}
  const char* ClassName() const noexcept override { return "EIdNoDataConnection"; }
};

// Two or more connections came from other addresses than the peer's, and none from the peer's
// own: nothing tells which of them, if any, is the peer's, so none is taken.
class EIdDataConnectionAmbiguous : public EIdException {
 public:
  explicit EIdDataConnectionAmbiguous(int32_t count)
      : EIdException(std::to_string(count) +
                     " connections came from other addresses than the peer's and none from its "
                     "own; none can be told to be the peer's.") {}
  const char* ClassName() const noexcept override { return "EIdDataConnectionAmbiguous"; }
};

// The listener gave up before the server connected for the data.
class EIdDataConnectionNotAccepted : public EIdException {
 public:
  EIdDataConnectionNotAccepted() : EIdException("The data connection was not accepted.") {}
  const char* ClassName() const noexcept override { return "EIdDataConnectionNotAccepted"; }
};

// A binary retrieve whose preliminary reply announced the file's size "(N bytes)" received another
// count before the server said the transfer was complete: the file is not whole.
class EIdTransferIncomplete : public EIdException {
 public:
  EIdTransferIncomplete(int64_t received, int64_t announced)
      : EIdException("The transfer ended after " + std::to_string(received) + " of the " +
                     std::to_string(announced) + " bytes announced.") {}
  const char* ClassName() const noexcept override { return "EIdTransferIncomplete"; }
};

}  // namespace varnel
