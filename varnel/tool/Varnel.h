#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/ftp/IdFTP.h"
#include "varnel/tool/SettingsFiles.h"

namespace varnel {

class TLineWriter;
class TMemoryStream;
class TRunWatch;

// The password of an anonymous login when none is given: 20 characters in the form of an e-mail
// address, chosen when the tool is built.
const char* DefaultAnonymousPassword() noexcept;

// The bound on each wait on the server, in seconds, when the settings give none: the connect, each
// reply, the data connection, each silent stretch of the data. TIMEOUT in the settings section
// sets another, from 1 to kMaxTimeoutSeconds.
constexpr int32_t kDefaultTimeoutSeconds = 60;
constexpr int32_t kMaxTimeoutSeconds = 3600;

// The TIMEOUT setting's value in seconds: a whole number from 1 to kMaxTimeoutSeconds, blanks
// around it allowed; anything else (no key included) gives kDefaultTimeoutSeconds.
int32_t ParseTimeoutSetting(std::string_view text);

// The MAXTIME setting, the bound on the whole run in seconds, counted from its start: a whole
// number from 1 to kMaxRunSeconds, blanks around it allowed; anything else (no key included)
// gives 0, no bound.
constexpr int32_t kMaxRunSeconds = 2147483;
int32_t ParseMaxTimeSetting(std::string_view text);

// The TLS setting: OFF (also when there is no key, or its value is empty) or REQUIRED, in any
// case, blanks around it allowed. Any other value is Invalid, which ends the run before it
// connects: a mistyped setting must never send a password in the clear.
enum class TTLSSetting { Off, Required, Invalid };
TTLSSetting ParseTLSSetting(std::string_view text);

// How the fetch step ended: the run goes on to log out, or it has ended already (after a failed
// directory change, which logs out itself).
enum class TFetchOutcome { GoOn, RunEnded };

// One run of the tool: settings files (-i) and options (-url, -u, -p), the URL split into host
// and path, connect and log in on port 21, fetch one file (printed as one Base64 line) or one
// directory listing, log out. Every outcome is written to `output` as report lines; failures of
// the guarded steps as a Shift_JIS message line and a "URL: " line.
class TVarnel {
 public:
  // argc and argv as main receives them, argv[0] naming the program. The password given with -p
  // is overwritten in argv once copied, so that the process list does not show it.
  TVarnel(int argc, char** argv, TLineWriter& output);

  // Where the settings files named with -i are read from: the file system unless set here. The
  // files must outlive the run.
  void SetSettingsFiles(TSettingsFiles& files) noexcept { SettingsFiles_ = &files; }

  // The whole run, up to but excluding the top-level report: gives the exit code (0). Errors that
  // escape every guard pass on.
  int Execute();

  // The steps, in the order Execute takes them.
  void ReadSettingsFiles();
  void ReadOptions();
  void ApplyDefaults();
  void SplitUrl();
  // Gives every wait of the client on the server the bound TimeoutSeconds.
  void ApplyTimeouts();
  TFetchOutcome Fetch();

  TIdFTP& Client() noexcept { return Client_; }
  const std::string& Url() const noexcept { return Url_; }
  const std::string& HostName() const noexcept { return HostName_; }
  const std::string& Path() const noexcept { return Path_; }
  int32_t TimeoutSeconds() const noexcept { return TimeoutSeconds_; }
  int32_t MaxTimeSeconds() const noexcept { return MaxTimeSeconds_; }
  TTLSSetting TLSSetting() const noexcept { return TLSSetting_; }

 private:
  // Argument i, counting from 1; empty above the count. A view of argv itself.
  std::string_view Argument(size_t i) const;
  void ReportFailure(std::string_view message);
  void FetchFile();
  // Writes the Base64 line of a file's bytes, received whole; the bytes may be gone afterwards.
  void WriteText(TMemoryStream& bytes);
  TFetchOutcome FetchDirectory();
  // Whether the run's time ran out (MAXTIME): every wait on the server has been cut short, and
  // no outcome of the server's can be trusted.
  bool OutOfTime() const noexcept;
  // Logs out, unless the run is out of time: then every connection is shut down already, and
  // nothing more goes to the server.
  void EndSession();

  // The client is made first: the user name and password live only in it.
  TIdFTP Client_;
  int Argc_;
  char** Argv_;
  TLineWriter& Output_;
  TSettingsFiles* SettingsFiles_;
  std::string Url_;
  std::string SettingsFileName_;
  std::string HostName_;
  std::string Path_;
  int32_t TimeoutSeconds_ = kDefaultTimeoutSeconds;
  int32_t MaxTimeSeconds_ = 0;
  // The watch on the run's time while Execute runs, when MAXTIME gives one.
  const TRunWatch* Watch_ = nullptr;
  TTLSSetting TLSSetting_ = TTLSSetting::Off;
};

// The report of an error that escaped every guard: class name, program file name, code location
// (eight upper-case hex digits) and message, in the tool's Shift_JIS wording, cut to 1,024 bytes.
std::string TopLevelReport(std::string_view className, std::string_view programName,
                           uint32_t location, std::string_view message);

// The tool's entry: the run, and the top-level report with exit code 1 when an error escapes it.
int RunVarnel(int argc, char** argv, TLineWriter& output);

}  // namespace varnel
