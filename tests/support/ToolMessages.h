#pragma once

#include <cstddef>
#include <string>

#include "varnel/tool/VarnelMessages.h"

namespace varnel::test {

// The tool's own texts as it writes them: the Shift_JIS (code page 932) bytes of
// tool/VarnelMessages.h, as strings that expected outputs are built from.

// サーバ接続エラー
inline const std::string kConnectFailed{varnel::kConnectFailed};
// ディレクトリ移動エラー
inline const std::string kChangeDirectoryFailed{varnel::kChangeDirectoryFailed};
// ディレクトリ取得エラー
inline const std::string kListingFailed{varnel::kListingFailed};
// ファイル取得エラー
inline const std::string kFileFailed{varnel::kFileFailed};
// The file name of the tool the end-to-end tests run (ToolCommand::FromEnvironment), which its
// top-level report names as the module: "varnel", or "varnel.exe" for the Windows build.
const std::string& ToolProgramName();

// The fixed pieces of the top-level report of the program `programName` around the location,
// which reads
//   <class>がモジュール <programName> の <location> で発生しました。 LF <message>
inline std::string ReportHead(const std::string& programName) {
  return std::string(kReportRaisedIn) + std::string(kReportModule) + " " + programName + " " +
         std::string(kReportAt) + " ";
}
inline const std::string kReportTail = " " + std::string(kReportOccurred) + "\n";

// Stands in an expected output for the URL, which holds the server's random address; the test puts
// the URL in before it compares.
inline const std::string kUrl = "${URL}";

// The two lines the tool writes for a step that failed: the step's message, then the URL it was
// given. Without `url`, kUrl stands in for it.
inline std::string ErrorLines(const std::string& message, const std::string& url = kUrl) {
  return message + "\r\n" + std::string(kUrlLabel) + url + "\r\n";
}

// Stands in an expected output for the code location in the top-level report, which only the
// build knows.
inline const std::string kLocation = "${LOC}";

// The top-level report of an error that escaped every guard, as the built tool writes it, with
// kLocation standing for the code location.
inline std::string Report(const std::string& className, const std::string& message) {
  return className + ReportHead(ToolProgramName()) + kLocation + kReportTail + message + "\r\n";
}

// `expected` with kUrl made `url`, then kLocation made the eight characters that `actual` holds in
// its place when they are upper-case hexadecimal digits; otherwise kLocation stays, and no output
// matches.
inline std::string ExpectedOutput(std::string expected, const std::string& url,
                                  const std::string& actual) {
  if (const size_t at = expected.find(kUrl); at != std::string::npos) {
    expected.replace(at, kUrl.size(), url);
  }
  const size_t at = expected.find(kLocation);
  if (at == std::string::npos || actual.size() < at + 8) return expected;
  const std::string digits = actual.substr(at, 8);
  if (digits.find_first_not_of("0123456789ABCDEF") == std::string::npos) {
    expected.replace(at, kLocation.size(), digits);
  }
  return expected;
}

}  // namespace varnel::test
