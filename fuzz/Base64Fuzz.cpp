// The Base64 encoder, on any bytes.
//
// The input is encoded whole, and from its second byte on (an unaligned start), by the dispatched
// encoder (the wide path where the processor has it), by the portable one, from a memory stream
// positioned part-way and from a string stream asked for more bytes than it holds. Every text must
// have 4 characters for each started group of three bytes, use only the 64 characters of the
// alphabet with "=" only as the last one or two, agree between the paths, and decode back to the
// bytes encoded. The output buffers are exactly as long as the text, so the sanitizer sees any
// write past the end, and any read past the input.
//
// The input is also written into the encoding stream in pieces cut at points that a generator
// seeded from the input picks (runs of small pieces, so that held bytes cross writes, and some
// large ones), each piece copied to a buffer of its own size: after every write the text must be
// exactly the whole groups so far, and after Finish the dispatched encoder's text of the whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "varnel/runtime/MemoryStream.h"
#include "varnel/runtime/StringStream.h"
#include "varnel/tool/Base64.h"
#include "varnel/tool/Base64EncodingStream.h"

namespace varnel::fuzz {
namespace {

int DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Where a check stands, put in words only when it fails.
using TWhere = std::function<std::string()>;

// Checks the form of the text for n bytes and gives the bytes it stands for.
std::string Decode(std::string_view text, size_t n, const TWhere& where) {
  VARNEL_FUZZ_CHECK(text.size() == 4 * ((n + 2) / 3), where() + ": " + std::to_string(text.size()) +
                                                          " characters for " + std::to_string(n) +
                                                          " bytes");
  const size_t pad = n % 3 == 0 ? 0 : 3 - n % 3;
  std::string bytes;
  for (size_t group = 0; group < text.size(); group += 4) {
    uint32_t value = 0;
    for (size_t k = 0; k < 4; ++k) {
      const size_t at = group + k;
      const char c = text[at];
      const bool padded = at >= text.size() - pad;
      if (padded) {
        VARNEL_FUZZ_CHECK(c == '=', where() + ": no pad at " + std::to_string(at) + " of " +
                                        Printable(text.substr(group, 4)));
        value <<= 6;
        continue;
      }
      const int digit = DigitValue(c);
      VARNEL_FUZZ_CHECK(digit >= 0, where() + ": character " + Printable(std::string_view(&c, 1)) +
                                        " at " + std::to_string(at));
      value = value << 6 | static_cast<uint32_t>(digit);
    }
    bytes += static_cast<char>(value >> 16);
    bytes += static_cast<char>(value >> 8 & 0xff);
    bytes += static_cast<char>(value & 0xff);
  }
  const size_t decoded = bytes.size() - pad;
  // The bits that a pad stands for must be zero, so that the text is the only one for the bytes.
  for (size_t k = decoded; k < bytes.size(); ++k) {
    VARNEL_FUZZ_CHECK(bytes[k] == '\0', where() + ": stray bits before the pad");
  }
  bytes.resize(decoded);
  return bytes;
}

// Encodes into a buffer of exactly the text's length.
std::string EncodeExactly(const unsigned char* src, size_t n, bool portable) {
  const auto length = static_cast<size_t>(Base64Length(static_cast<int64_t>(n)));
  const std::unique_ptr<char[]> text(new char[length]);
  if (portable) {
    detail::EncodeBase64ScalarTo(src, static_cast<int64_t>(n), text.get());
  } else {
    EncodeBase64To(src, static_cast<int64_t>(n), text.get());
  }
  return std::string(text.get(), length);
}

// A seed that every byte of the input changes.
uint32_t SeedOf(std::string_view input) {
  uint32_t hash = 2166136261u;
  for (const char c : input) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

// The ends of the pieces, as words.
std::string CutsText(const std::vector<size_t>& cuts) {
  std::string text;
  for (const size_t cut : cuts) text += " " + std::to_string(cut);
  return text;
}

void CheckStreamInPieces(std::string_view input, const std::string& whole, const TWhere& where) {
  std::minstd_rand generator(SeedOf(input));
  TBase64EncodingStream stream;
  std::vector<size_t> cuts;
  size_t done = 0;
  size_t checked = 0;
  while (done < input.size()) {
    const size_t left = input.size() - done;
    // Mostly 1 to 7 bytes, sometimes up to all that is left.
    const size_t n =
        generator() % 4 != 0 ? std::min<size_t>(left, 1 + generator() % 7) : 1 + generator() % left;
    const std::vector<char> piece(input.begin() + static_cast<std::ptrdiff_t>(done),
                                  input.begin() + static_cast<std::ptrdiff_t>(done + n));
    VARNEL_FUZZ_CHECK(
        stream.Write(piece.data(), static_cast<int64_t>(n)) == static_cast<int64_t>(n),
        where() + ": a write took fewer bytes");
    done += n;
    cuts.push_back(done);
    // What came before was checked after the earlier writes; Finish checks it all once more.
    const std::string_view text = stream.Text();
    VARNEL_FUZZ_CHECK(
        stream.Size() == static_cast<int64_t>(done) && text.size() == 4 * (done / 3) &&
            text.substr(checked) == std::string_view(whole).substr(checked, text.size() - checked),
        where() + ", cut at" + CutsText(cuts) + ": the text so far is " + Printable(text));
    checked = text.size();
  }
  stream.Finish();
  VARNEL_FUZZ_CHECK(stream.Text() == whole, where() + ", cut at" + CutsText(cuts) +
                                                ": the stream gives " + Printable(stream.Text()));
}

void CheckEncodings(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const TWhere where = [input] { return "input " + Printable(input); };

  const std::string dispatched = EncodeExactly(data, size, false);
  VARNEL_FUZZ_CHECK(Decode(dispatched, size, where) == input, where() + ": decodes to other bytes");
  const std::string portable = EncodeExactly(data, size, true);
  VARNEL_FUZZ_CHECK(portable == dispatched, where() + ": the portable path gives " +
                                                Printable(portable) + ", the dispatched one " +
                                                Printable(dispatched));
  if (size > 0) {
    const std::string shifted = EncodeExactly(data + 1, size - 1, false);
    const TWhere fromSecond = [&where] { return where() + " from byte 2"; };
    VARNEL_FUZZ_CHECK(Decode(shifted, size - 1, fromSecond) == input.substr(1),
                      where() + ": from byte 2 decodes to other bytes");
    VARNEL_FUZZ_CHECK(shifted == EncodeExactly(data + 1, size - 1, true),
                      where() + ": the paths differ from byte 2");
  }

  // A memory stream is encoded in place from its position; the position moves to the end.
  TMemoryStream memory;
  memory.WriteBuffer(data, static_cast<int64_t>(size));
  const int64_t from = static_cast<int64_t>(size / 3);
  memory.SetPosition(from);
  const std::string fromMemory = EncodeBase64(memory, static_cast<int64_t>(size));
  VARNEL_FUZZ_CHECK(
      fromMemory == EncodeExactly(data + from, size - static_cast<size_t>(from), true),
      where() + ": a memory stream from " + std::to_string(from) + " gives " +
          Printable(fromMemory));
  VARNEL_FUZZ_CHECK(memory.Position() == static_cast<int64_t>(size),
                    where() + ": memory stream left at " + std::to_string(memory.Position()));

  // Any other stream is copied; asked for more than it holds, only what it gives is encoded.
  TStringStream text{std::string(input)};
  const std::string fromString = EncodeBase64(text, static_cast<int64_t>(size) + 5);
  VARNEL_FUZZ_CHECK(fromString == dispatched,
                    where() + ": a string stream gives " + Printable(fromString));
  TStringStream none{std::string(input)};
  VARNEL_FUZZ_CHECK(EncodeBase64(none, -1).empty(), where() + ": a negative count encodes bytes");
  VARNEL_FUZZ_CHECK(none.Position() == 0, where() + ": a negative count moved the stream");

  CheckStreamInPieces(input, dispatched, where);
}

}  // namespace
}  // namespace varnel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varnel::fuzz::CheckEncodings(data, size);
  return 0;
}
