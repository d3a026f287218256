#include "varnel/tool/Varnel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <typeinfo>

#include "varnel/net/IdStack.h"
#include "varnel/runtime/Exception.h"
#include "varnel/runtime/IniFile.h"
#include "varnel/runtime/LineWriter.h"
#include "varnel/runtime/MemoryStream.h"
#include "varnel/runtime/Prefaulter.h"
#include "varnel/runtime/StartUp.h"
#include "varnel/runtime/StringList.h"
#include "varnel/runtime/SysUtils.h"
#include "varnel/runtime/WorkTeam.h"
#include "varnel/tool/Base64Pieces.h"
#include "varnel/tool/RunWatch.h"
#include "varnel/tool/VarnelMessages.h"

namespace varnel {
namespace {

constexpr std::string_view kSettingsSection = "VARNEL";
constexpr const char* kAnonymousUser = "anonymous";
// The scheme ("ftp://") is skipped unread, and at most this much of the rest is split.
constexpr size_t kSchemeLength = 6;
constexpr size_t kMaxUrlRest = 512;
constexpr size_t kMaxReportLength = 1024;
// The most that a size announced by the server makes the tool set aside before the bytes arrive;
// a larger file's block grows as its bytes come, so that the server's word alone cannot make the
// tool take absurd memory.
constexpr int64_t kMaxFirstCapacity = int64_t{1} << 30;

// Files from this size on are encoded by a team of threads sharing each piece; below it the
// threads cost more than they save.
constexpr int64_t kTeamEncodingFrom = int64_t{8} << 20;
// The most threads that encode one file, the caller's included: past this many, the memory's
// bandwidth rather than the processors sets the pace (8 were 3.5 times as fast as one here).
constexpr int32_t kMaxEncoders = 8;
// Each encoder's share of a piece. Each piece costs a wake-up and a wait for its slowest share,
// and each share's freeing interrupts the processors of the other threads: 1 MiB pieces fetched
// 1 GiB in 420 ms where 512 KiB took 486 ms, with 2 MiB no faster and 8 MiB more at the peak.
constexpr size_t kRoomPerEncoder = 1024 * 1024;

// Threads to encode beside the caller's: one fewer than the processors, within kMaxEncoders.
int32_t EncodingHelpers() {
  const auto processors = static_cast<int32_t>(std::thread::hardware_concurrency());
  return std::clamp(processors, 1, kMaxEncoders) - 1;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

uint32_t CodeLocation(const std::type_info& type) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&type) -
                               reinterpret_cast<uintptr_t>(ProgramImageStart()));
}

// Makes room for the bytes the server announced, and for the one receive that finds the end of
// them, so that the block need not grow (nor move) while they come. Only a first capacity: when
// memory refuses it, the block grows as the bytes come, as it does without an announced size.
void ReserveFirstCapacity(TMemoryStream& bytes, int64_t announced, int32_t receiveSize) {
  if (announced < 0) return;
  try {
    bytes.Reserve(std::min(announced, kMaxFirstCapacity) + receiveSize);
  } catch (const EOutOfMemory&) {
  }
}

// Clears the client's OnWorkBegin when the fetch that set it ends, however it ends.
class TWorkBeginReset {
 public:
  explicit TWorkBeginReset(TIdFTP& client) noexcept : Client_(client) {}
  ~TWorkBeginReset() { Client_.SetOnWorkBegin(nullptr); }
  TWorkBeginReset(const TWorkBeginReset&) = delete;
  TWorkBeginReset& operator=(const TWorkBeginReset&) = delete;

 private:
  TIdFTP& Client_;
};

void WriteTopLevelReport(TLineWriter& output, std::string_view className,
                         std::string_view programName, const std::type_info& type,
                         std::string_view message) {
  try {
    output.WriteLine(TopLevelReport(className, programName, CodeLocation(type), message));
  } catch (...) {
    // Standard output itself has failed; there is nowhere left to report it.
  }
}

// A setting of whole seconds from 1 to `most`, blanks around it allowed; `otherwise` for anything
// else.
int32_t WholeSecondsSetting(std::string_view text, int32_t most, int32_t otherwise) {
  const std::string value = Trim(text);
  int32_t seconds = 0;
  const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
  if (digits && TryStrToInt(value, seconds) && seconds >= 1 && seconds <= most) return seconds;
  return otherwise;
}

// The deadline of a run that started at `start` and may take `seconds` (none for 0).
TDeadline RunDeadline(TDeadline::Clock::time_point start, int32_t seconds) {
  if (seconds <= 0) return TDeadline();
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(TDeadline::Clock::now() - start)
          .count();
  const int64_t left = int64_t{seconds} * 1000 - spent;
  return TDeadline::After(static_cast<int32_t>(std::max<int64_t>(left, 0)));
}

// Forgets the run's watch when Execute ends, however it ends.
class TForget {
 public:
  explicit TForget(const TRunWatch*& watch) noexcept : Watch_(watch) {}
  ~TForget() { Watch_ = nullptr; }
  TForget(const TForget&) = delete;
  TForget& operator=(const TForget&) = delete;

 private:
  const TRunWatch*& Watch_;
};

TSettingsFiles& FileSystemSettings() {
  static TSettingsFiles files;
  return files;
}

}  // namespace

const char* DefaultAnonymousPassword() noexcept { return VARNEL_DEFAULT_ANONYMOUS_PASSWORD; }

TVarnel::TVarnel(int argc, char** argv, TLineWriter& output)
    : Argc_(argc), Argv_(argv), Output_(output), SettingsFiles_(&FileSystemSettings()) {}

std::string_view TVarnel::Argument(size_t i) const {
  return i >= 1 && i < static_cast<size_t>(Argc_) ? std::string_view(Argv_[i]) : std::string_view();
}

int TVarnel::Execute() {
  const auto start = TDeadline::Clock::now();
  ReadSettingsFiles();
  ReadOptions();
  ApplyDefaults();
  SplitUrl();
  ApplyTimeouts();
  const TDeadline runDeadline = RunDeadline(start, MaxTimeSeconds_);
  if (runDeadline.Bounded()) {
    // The lookup of a name is bounded by the connect's bound only: nothing can interrupt it.
    Client_.SetConnectTimeout(std::min(Client_.ConnectTimeout(), runDeadline.MillisecondsLeft()));
  }
  Client_.SetHost(HostName_);
  Client_.SetTransferType(TIdFTPTransferType::ftBinary);
  if (TLSSetting_ == TTLSSetting::Invalid) {
    ReportFailure(kConnectFailed);
    return 0;
  }
  Client_.SetTLSMode(TLSSetting_ == TTLSSetting::Required ? TIdFTPTLSMode::Required
                                                          : TIdFTPTLSMode::Off);
  const TRunWatch watch(Client_, runDeadline);
  Watch_ = &watch;
  const TForget forget(Watch_);
  try {
    Client_.ConnectAndLogin(TIdFTP::kAutoLogin);
  } catch (...) {
    // A failed login has closed the connection already.
    ReportFailure(kConnectFailed);
    return 0;
  }
  if (Fetch() == TFetchOutcome::RunEnded) return 0;
  EndSession();
  return 0;
}

bool TVarnel::OutOfTime() const noexcept { return Watch_ != nullptr && Watch_->Fired(); }

void TVarnel::EndSession() {
  if (OutOfTime()) return;
  try {
    Client_.LogOut();
  } catch (...) {
    // The time ran out during the logout: what the run had to give is out already.
    if (!OutOfTime()) throw;
  }
}

void TVarnel::ReadSettingsFiles() {
  const size_t count = Argc_ > 0 ? static_cast<size_t>(Argc_) - 1 : 0;
  // Every file read replaces every setting, so only the last one there is gives them; each is
  // still read in its turn (a FIFO among them is read as before), but only that one is parsed.
  // The name after -i is examined in its turn too: "-i -i b.ini" reads b.ini.
  std::string lastName;
  std::string lastText;
  bool found = false;
  for (size_t i = 1; i <= count; ++i) {
    if (!StartsWith(Argument(i), "-i")) continue;
    std::string name(Argument(i + 1));
    std::string text;
    if (!SettingsFiles_->Read(name, text)) continue;
    lastName = std::move(name);
    lastText = std::move(text);
    found = true;
  }
  if (!found) return;
  const TIniFile settings = TIniFile::FromText(std::move(lastName), std::move(lastText));
  Url_ = settings.ReadString(kSettingsSection, "URL", "");
  Client_.SetUser(settings.ReadString(kSettingsSection, "USER", kAnonymousUser));
  Client_.SetPassword(
      settings.ReadString(kSettingsSection, "PASSWORD", DefaultAnonymousPassword()));
  TimeoutSeconds_ = ParseTimeoutSetting(settings.ReadString(kSettingsSection, "TIMEOUT", ""));
  MaxTimeSeconds_ = ParseMaxTimeSetting(settings.ReadString(kSettingsSection, "MAXTIME", ""));
  TLSSetting_ = ParseTLSSetting(settings.ReadString(kSettingsSection, "TLS", ""));
  Client_.SetCAFile(settings.ReadString(kSettingsSection, "CAFILE", ""));
}

void TVarnel::ReadOptions() {
  const size_t count = Argc_ > 0 ? static_cast<size_t>(Argc_) - 1 : 0;
  for (size_t i = 1; i <= count; ++i) {
    const std::string_view argument = Argument(i);
    if (StartsWith(argument, "-url")) {
      Url_ = Argument(++i);
    } else if (StartsWith(argument, "-u")) {
      Client_.SetUser(std::string(Argument(++i)));
    } else if (StartsWith(argument, "-p")) {
      Client_.SetPassword(std::string(Argument(++i)));
      // Others on the machine can read the process list: the password leaves it once copied.
      if (i <= count) std::memset(Argv_[i], 0, std::strlen(Argv_[i]));
    }
  }
}

void TVarnel::ApplyDefaults() {
  if (Client_.User().empty()) Client_.SetUser(kAnonymousUser);
  if (Client_.Password().empty()) Client_.SetPassword(DefaultAnonymousPassword());
}

void TVarnel::ApplyTimeouts() {
  // The library waits without limit unless told otherwise; the tool never does. Every wait that
  // only the server can end gets the same bound, so that a silent or trickling server ends the
  // step with its usual message instead of holding the tool.
  const int32_t bound = TimeoutSeconds_ * 1000;
  Client_.SetConnectTimeout(bound);
  Client_.SetReplyTimeout(bound);
  Client_.SetTransferTimeout(bound);
  Client_.SetDataTimeout(bound);
}

void TVarnel::SplitUrl() {
  const std::string rest =
      Url_.size() > kSchemeLength ? Url_.substr(kSchemeLength, kMaxUrlRest) : std::string();
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    HostName_.clear();
    Path_ = rest;
  } else {
    HostName_ = rest.substr(0, slash);
    Path_ = rest.substr(slash);
  }
  // An IPv6 address stands in brackets, as in every URL ("ftp://[::1]/f"): the host is the
  // address inside them. Anything else in brackets stays as it is, and no name matches it.
  if (HostName_.size() > 2 && HostName_.front() == '[' && HostName_.back() == ']') {
    const std::string inside = HostName_.substr(1, HostName_.size() - 2);
    if (TIdStack::IsIPv6(inside)) HostName_ = inside;
  }
}

void TVarnel::ReportFailure(std::string_view message) {
  Output_.WriteLine(message);
  Output_.WriteLine(kUrlLabel, Url_);
}

TFetchOutcome TVarnel::Fetch() {
  if (!Path_.empty() && Path_.back() == '/') return FetchDirectory();
  FetchFile();
  return TFetchOutcome::GoOn;
}

void TVarnel::FetchFile() {
  // The file's bytes are held as they arrive, and only they: their text is made once the transfer
  // has succeeded, a piece at a time into one buffer that is written as it fills. Nothing of the
  // file is written before all of it has arrived: a transfer that fails at any point, or memory
  // that runs out, leaves only the message. While one thread receives, another faults in the
  // pages just ahead of it, so that taking fresh memory does not hold the receive up.
  TPrefaulter prefaulter;
  TMemoryStream bytes;
  bytes.SetPrefaulter(&prefaulter);
  const TWorkBeginReset reset(Client_);
  Client_.SetOnWorkBegin([this, &bytes](TIdComponent& sender, TWorkMode mode, int32_t) {
    // The data connection's reading begins once the preliminary reply, with its size, is read.
    TIdTCPConnection* data = Client_.DataConnection();
    if (mode != TWorkMode::wkReading || data == nullptr || &sender != data) return;
    ReserveFirstCapacity(bytes, Client_.AnnouncedTransferSize(), data->RecvBufferSize());
  });
  try {
    Client_.Retrieve(Path_, bytes);
    bytes.SetPrefaulter(nullptr);
    // A transfer the watch cut short may have ended as if the server had closed at the end.
    if (OutOfTime()) {
      ReportFailure(kFileFailed);
      return;
    }
    WriteText(bytes);
  } catch (...) {
    ReportFailure(kFileFailed);
  }
}

void TVarnel::WriteText(TMemoryStream& bytes) {
  TBase64Pieces text(reinterpret_cast<const unsigned char*>(bytes.Memory()), bytes.Size());
  if (bytes.Size() < kTeamEncodingFrom) {
    Output_.WriteLineInPieces(
        text.Length(), [&text](char* buffer, size_t room) { return text.Next(buffer, room); });
    return;
  }
  // Encoding a large file on one thread took a third of the whole fetch, and freeing its memory
  // at the exit a fifth; a team does both, each thread freeing the bytes it has encoded.
  TWorkTeam team(EncodingHelpers());
  const auto release = [&bytes](const unsigned char* from, int64_t count) {
    bytes.ReleasePages(reinterpret_cast<const char*>(from) - bytes.Memory(), count);
  };
  Output_.WriteLineInPieces(
      text.Length(),
      [&](char* buffer, size_t room) { return text.Next(buffer, room, team, release); },
      kRoomPerEncoder * static_cast<size_t>(team.Size()));
}

TFetchOutcome TVarnel::FetchDirectory() {
  if (Path_.size() > 2) {
    try {
      // Only the final "/" goes: "/pub/" changes to "/pub", "/pub//" to "/pub/".
      Client_.ChangeDirectory(Path_.substr(0, Path_.size() - 1));
    } catch (...) {
      ReportFailure(kChangeDirectoryFailed);
      EndSession();
      return TFetchOutcome::RunEnded;
    }
  }
  // Not guarded: a server that refuses the listing type ends the run with the top-level report.
  // Only the run's running out of time there ends it as a failed listing.
  try {
    Client_.SetTransferType(TIdFTPTransferType::ftASCII);
  } catch (...) {
    if (!OutOfTime()) throw;
    ReportFailure(kListingFailed);
    return TFetchOutcome::RunEnded;
  }
  TStringList listing;
  try {
    Client_.ListDirectory(listing, "", TIdFTP::kDetailed);
    if (OutOfTime()) {
      ReportFailure(kListingFailed);
      return TFetchOutcome::GoOn;
    }
    Output_.WriteLine(listing.Text());
  } catch (...) {
    ReportFailure(kListingFailed);
  }
  return TFetchOutcome::GoOn;
}

int32_t ParseTimeoutSetting(std::string_view text) {
  return WholeSecondsSetting(text, kMaxTimeoutSeconds, kDefaultTimeoutSeconds);
}

int32_t ParseMaxTimeSetting(std::string_view text) {
  return WholeSecondsSetting(text, kMaxRunSeconds, 0);
}

TTLSSetting ParseTLSSetting(std::string_view text) {
  const std::string value = Trim(text);
  if (value.empty() || SameText(value, "OFF")) return TTLSSetting::Off;
  if (SameText(value, "REQUIRED")) return TTLSSetting::Required;
  return TTLSSetting::Invalid;
}

std::string TopLevelReport(std::string_view className, std::string_view programName,
                           uint32_t location, std::string_view message) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", location);
  std::string report;
  report.append(className).append(kReportRaisedIn).append(kReportModule).append(" ");
  report.append(programName).append(" ").append(kReportAt).append(" ").append(hex).append(" ");
  report.append(kReportOccurred).append("\n").append(message);
  if (!message.empty() && message.back() != '.') report.append(".");
  if (report.size() > kMaxReportLength) report.resize(kMaxReportLength);
  return report;
}

int RunVarnel(int argc, char** argv, TLineWriter& output) {
  const std::string program = argc > 0 ? ExtractFileName(argv[0]) : std::string("varnel");
  try {
    TVarnel run(argc, argv, output);
    return run.Execute();
  } catch (const Exception& error) {
    WriteTopLevelReport(output, error.ClassName(), program, typeid(error), error.Message());
  } catch (const std::bad_alloc& error) {
    WriteTopLevelReport(output, "EOutOfMemory", program, typeid(error), "Out of memory");
  } catch (const std::exception& error) {
    WriteTopLevelReport(output, "Exception", program, typeid(error), error.what());
  } catch (...) {
    WriteTopLevelReport(output, "Exception", program, typeid(void), "");
  }
  return 1;
}

}  // namespace varnel
