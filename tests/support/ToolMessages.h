#pragma once

#include <string>

#include "tool/VarnelMessages.h"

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
// The fixed pieces of the top-level report around the location, which reads
//   <class>がモジュール varnel の <location> で発生しました。 LF <message>
inline const std::string kReportHead = std::string(kReportRaisedIn) + std::string(kReportModule) +
                                       " varnel " + std::string(kReportAt) + " ";
inline const std::string kReportTail = " " + std::string(kReportOccurred) + "\n";

// Stands in an expected output for the URL, which holds the server's random address; the test puts
// the URL in before it compares.
inline const std::string kUrl = "${URL}";

// The two lines the tool writes for a step that failed: the step's message, then the URL it was
// given. Without `url`, kUrl stands in for it.
inline std::string ErrorLines(const std::string& message, const std::string& url = kUrl) {
  return message + "\r\n" + std::string(kUrlLabel) + url + "\r\n";
}

}  // namespace varnel::test
