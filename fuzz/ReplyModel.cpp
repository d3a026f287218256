#include "fuzz/ReplyModel.h"

#include <cctype>

namespace varnel::fuzz {
namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Hands out the stream's lines one at a time, as a line reader with a cap does.
class TLineSource {
 public:
  TLineSource(std::string_view bytes, int32_t maxLineLength) : Bytes_(bytes), Max_(maxLineLength) {}

  // The next line without its line end, or false at the end (End() tells which).
  bool Next(std::string_view& line) {
    const size_t lf = Bytes_.find('\n', Start_);
    if (lf == std::string_view::npos) {
      // An unterminated rest: it may still end in a CR that a line end would drop, so only a
      // rest longer than the cap plus that one byte is known to be too long.
      const size_t rest = Bytes_.size() - Start_;
      End_ = Max_ > 0 && rest > static_cast<size_t>(Max_) + 1 ? TModelEnd::LineTooLong
                                                              : TModelEnd::Closed;
      return false;
    }
    line = Bytes_.substr(Start_, lf - Start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Max_ > 0 && line.size() > static_cast<size_t>(Max_)) {
      End_ = TModelEnd::LineTooLong;
      return false;
    }
    Start_ = lf + 1;
    return true;
  }

  bool NextNonBlank(std::string_view& line) {
    std::string_view raw;
    while (Next(raw)) {
      line = ModelTrim(raw);
      if (!line.empty()) return true;
    }
    return false;
  }

  TModelEnd End() const { return End_; }
  size_t Start() const { return Start_; }

 private:
  std::string_view Bytes_;
  int32_t Max_;
  size_t Start_ = 0;
  TModelEnd End_ = TModelEnd::Closed;
};

}  // namespace

std::string_view ModelTrim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) < 33) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 33) s.remove_suffix(1);
  return s;
}

int16_t ModelReplyCode(std::string_view line) {
  if (line.size() >= 3 && SameIgnoringCase(line.substr(0, 3), "+OK")) return 1;
  if (line.size() >= 4 && SameIgnoringCase(line.substr(0, 4), "-ERR")) return 0;
  const std::string_view head = line.substr(0, 3);
  int value = 0;
  for (char c : head) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return static_cast<int16_t>(value);
}

TModelReading ReadRepliesModel(std::string_view bytes, int32_t maxLineLength) {
  TModelReading reading;
  TLineSource source(bytes, maxLineLength);
  while (true) {
    TModelReply reply;
    std::string_view line;
    bool complete = source.NextNonBlank(line);
    if (complete) {
      reply.Lines.push_back(line);
      if (line.size() > 3 && line[3] == '-') {
        const std::string closing = std::string(line.substr(0, 3)) + " ";
        while (true) {
          complete = source.NextNonBlank(line);
          if (!complete) break;
          reply.Lines.push_back(line);
          if (line.size() < 4 || SameIgnoringCase(line.substr(0, 4), closing)) {
            break;
          }
        }
      }
    }
    if (!complete) {
      reading.End = source.End();
      reading.PartialLines = std::move(reply.Lines);
      reading.UnreadFrom = source.Start();
      return reading;
    }
    reply.Code = ModelReplyCode(reply.Lines.back());
    reading.Replies.push_back(std::move(reply));
  }
}

}  // namespace varnel::fuzz
