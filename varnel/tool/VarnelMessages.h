#pragma once

#include <string_view>

// The texts the tool writes, in the bytes it writes them: Shift_JIS (code page 932) escapes, the
// Japanese in the comment above each. The tool, its tests and the scripts read them from here (the
// scripts through scripts/tool-message.sh, which prints them from a program compiled with this
// header, scripts/tool-message.cpp: a new text goes in its list too).

namespace varnel {

// サーバ接続エラー
inline constexpr std::string_view kConnectFailed =
    "\x83\x54\x81\x5B\x83\x6F\x90\xDA\x91\xB1\x83\x47\x83\x89\x81\x5B";
// ディレクトリ移動エラー
inline constexpr std::string_view kChangeDirectoryFailed =
    "\x83\x66\x83\x42\x83\x8C\x83\x4E\x83\x67\x83\x8A\x88\xDA\x93\xAE\x83\x47\x83\x89\x81\x5B";
// ディレクトリ取得エラー
inline constexpr std::string_view kListingFailed =
    "\x83\x66\x83\x42\x83\x8C\x83\x4E\x83\x67\x83\x8A\x8E\xE6\x93\xBE\x83\x47\x83\x89\x81\x5B";
// ファイル取得エラー
inline constexpr std::string_view kFileFailed =
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x8E\xE6\x93\xBE\x83\x47\x83\x89\x81\x5B";

// The line after a failed step's message: this label, then the URL as given.
inline constexpr std::string_view kUrlLabel = "URL: ";

// The pieces of the top-level report, which reads
//   <class>がモジュール <program> の <location> で発生しました。
// が
inline constexpr std::string_view kReportRaisedIn = "\x82\xAA";
// モジュール
inline constexpr std::string_view kReportModule = "\x83\x82\x83\x57\x83\x85\x81\x5B\x83\x8B";
// の
inline constexpr std::string_view kReportAt = "\x82\xCC";
// で発生しました。
inline constexpr std::string_view kReportOccurred =
    "\x82\xC5\x94\xAD\x90\xB6\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81\x42";

}  // namespace varnel
