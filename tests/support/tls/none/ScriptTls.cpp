#include "support/ScriptTls.h"

#include <stdexcept>

namespace varnel::test {

// A build without TLS: the scripted server cannot speak it, and says so when a test asks.
struct ScriptTls::State {};

ScriptTls::ScriptTls(const TlsIdentity& /*identity*/) {
  throw std::runtime_error("this build has no TLS");
}
ScriptTls::~ScriptTls() = default;
std::string ScriptTls::Accept(socketapi::TSocket /*socket*/, const Wait& /*wait*/) { return {}; }
bool ScriptTls::Has(socketapi::TSocket /*socket*/) const { return false; }
bool ScriptTls::Pending(socketapi::TSocket /*socket*/) const { return false; }
long ScriptTls::Recv(socketapi::TSocket /*socket*/, char* /*buffer*/, std::size_t /*count*/) {
  return -1;
}
long ScriptTls::Send(socketapi::TSocket /*socket*/, const char* /*data*/, std::size_t /*count*/) {
  return -1;
}
void ScriptTls::End(socketapi::TSocket /*socket*/, bool /*notify*/) {}

}  // namespace varnel::test
