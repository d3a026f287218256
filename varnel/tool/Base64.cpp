#include "varnel/tool/Base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "varnel/runtime/Exception.h"
#include "varnel/runtime/MemoryStream.h"
#include "varnel/runtime/PageMemory.h"

// Not where the build says VARNEL_BASE64_NO_AVX2 (cmake/VarnelLibrary.cmake, for Windows).
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(VARNEL_BASE64_NO_AVX2)
#define VARNEL_BASE64_AVX2 1
#include <immintrin.h>
#else
#define VARNEL_BASE64_AVX2 0
#endif

namespace varnel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// The two characters of every 12-bit value, the first one in the low byte: one look-up makes half a
// group of three bytes.
constexpr std::array<uint16_t, 4096> MakePairs() {
  std::array<uint16_t, 4096> pairs{};
  for (unsigned value = 0; value < 4096; ++value) {
    const auto first = static_cast<unsigned char>(kAlphabet[value >> 6]);
    const auto second = static_cast<unsigned char>(kAlphabet[value & 63]);
    pairs[value] = static_cast<uint16_t>(first | second << 8);
  }
  return pairs;
}

constexpr std::array<uint16_t, 4096> kPairs = MakePairs();

// Written byte by byte so that it does not depend on the byte order; the compiler makes it one load
// and a byte swap.
inline uint64_t LoadBigEndian64(const unsigned char* p) noexcept {
  return uint64_t{p[0]} << 56 | uint64_t{p[1]} << 48 | uint64_t{p[2]} << 40 | uint64_t{p[3]} << 32 |
         uint64_t{p[4]} << 24 | uint64_t{p[5]} << 16 | uint64_t{p[6]} << 8 | uint64_t{p[7]};
}

inline void StoreLittleEndian64(char* p, uint64_t word) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &word, sizeof word);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(word >> (8 * i));
  }
}

// The eight characters of the six bytes held in the top 48 bits of bytes.
inline uint64_t EncodeSix(uint64_t bytes) noexcept {
  return uint64_t{kPairs[bytes >> 52]} | uint64_t{kPairs[(bytes >> 40) & 0xfff]} << 16 |
         uint64_t{kPairs[(bytes >> 28) & 0xfff]} << 32 |
         uint64_t{kPairs[(bytes >> 16) & 0xfff]} << 48;
}

// The portable encoder, which also finishes what the wide path leaves: twelve bytes a round while
// an eight-byte load at the second half stays inside the input, then group by group, the last
// padded.
void EncodeScalar(const unsigned char* src, int64_t n, char* dst) noexcept {
  while (n >= 14) {
    const uint64_t first = LoadBigEndian64(src);
    const uint64_t second = LoadBigEndian64(src + 6);
    StoreLittleEndian64(dst, EncodeSix(first));
    StoreLittleEndian64(dst + 8, EncodeSix(second));
    src += 12;
    dst += 16;
    n -= 12;
  }
  for (; n >= 3; n -= 3) EncodeBase64Group(src, dst, 3);
  if (n > 0) EncodeBase64Group(src, dst, static_cast<int>(n));
}

#if VARNEL_BASE64_AVX2

// Encodes 24 bytes a round into 32 characters while a 16-byte load at the second half of a round
// stays inside the input; gives the number of bytes encoded, a multiple of 24.
__attribute__((target("avx2"))) int64_t EncodeBlocksAvx2(const unsigned char* src, int64_t n,
                                                         char* dst) noexcept {
  // Each 128-bit lane holds four groups of three bytes b0 b1 b2; every group becomes the 32-bit
  // word with bytes b1 b0 b2 b1, so that its four 6-bit fields lie at known places in the two
  // halves.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Fields 0 and 2 sit at bits 10-15 and 22-27: a high multiply moves them to bytes 0 and 2.
  const __m256i fieldsAc = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i shiftAc = _mm256_set1_epi32(0x04000040);
  // Fields 1 and 3 sit at bits 4-9 and 16-21: a low multiply moves them to bytes 1 and 3.
  const __m256i fieldsBd = _mm256_set1_epi32(0x003f03f0);
  const __m256i shiftBd = _mm256_set1_epi32(0x01000010);
  // What to add to an index to get its character, by range: slot 0 for 26-51, slots 1-10 for the
  // digits 52-61, slot 11 for 62 ("+"), slot 12 for 63 ("/"), slot 13 for the capitals 0-25.
  const __m256i offsets =
      _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0,  //
                       71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  const __m256i above = _mm256_set1_epi8(51);
  const __m256i capitalsEnd = _mm256_set1_epi8(26);
  const __m256i capitalsSlot = _mm256_set1_epi8(13);

  int64_t done = 0;
  for (; n - done >= 28; done += 24) {
    const unsigned char* in = src + done;
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)), 1);
    const __m256i words = _mm256_shuffle_epi8(bytes, spread);
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(words, fieldsAc), shiftAc);
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(words, fieldsBd), shiftBd);
    const __m256i indices = _mm256_or_si256(ac, bd);
    const __m256i capitals = _mm256_cmpgt_epi8(capitalsEnd, indices);
    const __m256i slots =
        _mm256_or_si256(_mm256_subs_epu8(indices, above), _mm256_and_si256(capitals, capitalsSlot));
    const __m256i text = _mm256_add_epi8(indices, _mm256_shuffle_epi8(offsets, slots));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + done / 3 * 4), text);
  }
  return done;
}

bool HasAvx2() noexcept {
  static const bool hasAvx2 = __builtin_cpu_supports("avx2") != 0;
  return hasAvx2;
}

#endif

// Gives the text of the n bytes at src, allocated once at its final length.
std::string TextOf(const unsigned char* src, int64_t n) {
  const int64_t length = Base64Length(n);
  std::string text;
  try {
    text.reserve(static_cast<size_t>(length));
    // Large texts get transparent huge pages where the kernel only gives them on request and they
    // pay: first touch of fresh pages costs more than encoding into them.
    if (length >= 4 * kHugePageSize && HugePagesPay()) AdviseHugePages(text.data(), length);
#if defined(__cpp_lib_string_resize_and_overwrite)
    text.resize_and_overwrite(static_cast<size_t>(length), [&](char* out, size_t size) noexcept {
      EncodeBase64To(src, n, out);
      return size;
    });
    return text;
#else
    text.resize(static_cast<size_t>(length));
#endif
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
  EncodeBase64To(src, n, text.data());
  return text;
}

}  // namespace

void EncodeBase64Group(const unsigned char*& input, char*& output, int length) noexcept {
  uint32_t value = uint32_t{input[0]} << 16;
  if (length > 1) value |= uint32_t{input[1]} << 8;
  if (length > 2) value |= input[2];
  for (int i = 3; i >= 0; --i) {
    output[i] = length < i ? kPad : kAlphabet[value & 63];
    value >>= 6;
  }
  input += length;
  output += 4;
}

void EncodeBase64To(const unsigned char* src, int64_t n, char* dst) noexcept {
#if VARNEL_BASE64_AVX2
  if (HasAvx2()) {
    const int64_t done = EncodeBlocksAvx2(src, n, dst);
    src += done;
    dst += done / 3 * 4;
    n -= done;
  }
#endif
  EncodeScalar(src, n, dst);
}

std::string EncodeBase64(TStream& stream, int64_t count) {
  count = std::max<int64_t>(count, 0);
  // A memory stream's bytes are already in one block: encoding them where they lie gives the same
  // text as encoding a copy, without a second copy of the file in memory.
  if (TMemoryStream* memory = AsMemoryStream(stream)) {
    const int64_t position = memory->Position();
    const int64_t n = std::clamp<int64_t>(memory->Size() - position, 0, count);
    std::string text =
        TextOf(reinterpret_cast<const unsigned char*>(memory->Memory()) + position, n);
    memory->SetPosition(position + n);
    return text;
  }

  // The copy starts zero-filled and is released on every way out, an error included.
  std::unique_ptr<unsigned char[]> copy;
  if (count > 0) {
    copy.reset(new (std::nothrow) unsigned char[static_cast<size_t>(count)]());
    if (copy == nullptr) throw EOutOfMemory();
  }
  // A stream may give fewer bytes than asked before its end; only 0 means the end.
  int64_t n = 0;
  while (n < count) {
    const int64_t got = stream.Read(copy.get() + n, count - n);
    if (got <= 0) break;
    n += got;
  }
  return TextOf(copy.get(), n);
}

namespace detail {

void EncodeBase64ScalarTo(const unsigned char* src, int64_t n, char* dst) noexcept {
  EncodeScalar(src, n, dst);
}

bool Base64UsesAvx2() noexcept {
#if VARNEL_BASE64_AVX2
  return HasAvx2();
#else
  return false;
#endif
}

}  // namespace detail

}  // namespace varnel
