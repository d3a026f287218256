#pragma once

#include <cstddef>
#include <string>

namespace varnel::test {

// The tool's own texts as it writes them: Shift_JIS (code page 932) bytes.

// サーバ接続エラー
inline const std::string kConnectFailed =
    "\x83\x54\x81\x5B\x83\x6F\x90\xDA\x91\xB1\x83\x47\x83\x89\x81\x5B";
// ディレクトリ移動エラー
inline const std::string kChangeDirectoryFailed =
    "\x83\x66\x83\x42\x83\x8C\x83\x4E\x83\x67\x83\x8A\x88\xDA\x93\xAE\x83\x47\x83\x89\x81\x5B";
// ディレクトリ取得エラー
inline const std::string kListingFailed =
    "\x83\x66\x83\x42\x83\x8C\x83\x4E\x83\x67\x83\x8A\x8E\xE6\x93\xBE\x83\x47\x83\x89\x81\x5B";
// ファイル取得エラー
inline const std::string kFileFailed =
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x8E\xE6\x93\xBE\x83\x47\x83\x89\x81\x5B";
// が, モジュール, の, で発生しました。: the fixed pieces of the top-level report.
inline const std::string kReportHead =
    "\x82\xAA\x83\x82\x83\x57\x83\x85\x81\x5B\x83\x8B varnel \x82\xCC ";
inline const std::string kReportTail =
    " \x82\xC5\x94\xAD\x90\xB6\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81\x42\n";

// Stands in an expected output for the URL, which holds the server's random address; the test puts
// the URL in before it compares.
inline const std::string kUrl = "${URL}";

// The two lines the tool writes for a step that failed: the step's message, then the URL it was
// given. Without `url`, kUrl stands in for it.
inline std::string ErrorLines(const std::string& message, const std::string& url = kUrl) {
  return message + "\r\nURL: " + url + "\r\n";
}

// Stands in an expected output for the code location in the top-level report, which only the
// build knows.
inline const std::string kLocation = "${LOC}";

// The top-level report of an error that escaped every guard, as the tool writes it, with kLocation
// standing for the code location.
inline std::string Report(const std::string& className, const std::string& message) {
  return className + kReportHead + kLocation + kReportTail + message + "\r\n";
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
