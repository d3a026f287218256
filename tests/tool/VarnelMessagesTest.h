#pragma once

#include <string_view>

#include "varnel/tool/VarnelMessages.h"

namespace varnel::test {

// Every text of varnel/tool/VarnelMessages.h by its name, for the tests of that header on every system
// (VarnelMessagesTest.cpp) and of the scripts' reader of it (posix/VarnelMessagesTest.cpp).
struct Text {
  const char* name;
  std::string_view bytes;
  // What a reader sees, in UTF-8.
  const char* reads;
};

inline const Text kTexts[] = {
    {"kConnectFailed", kConnectFailed, "サーバ接続エラー"},
    {"kChangeDirectoryFailed", kChangeDirectoryFailed, "ディレクトリ移動エラー"},
    {"kListingFailed", kListingFailed, "ディレクトリ取得エラー"},
    {"kFileFailed", kFileFailed, "ファイル取得エラー"},
    {"kUrlLabel", kUrlLabel, "URL: "},
    {"kReportRaisedIn", kReportRaisedIn, "が"},
    {"kReportModule", kReportModule, "モジュール"},
    {"kReportAt", kReportAt, "の"},
    {"kReportOccurred", kReportOccurred, "で発生しました。"},
};

}  // namespace varnel::test
