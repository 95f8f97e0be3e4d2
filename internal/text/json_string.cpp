#include "internal/text/json_string.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/text/hex.h"
#include "internal/text/utf8.h"

namespace corvik::text {
namespace {

// Printable ASCII that no option escapes: most text is nothing else, so it is skipped in bulk.
constexpr bool plainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Whether any of the 8 bytes of `v` is not plainAscii, as a word-wide test (the exact byte is
// then found byte by byte).
inline bool anyUnplain(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  uint64_t below20 = (v - 0x20 * kOnes) & ~v & kHigh;
  uint64_t special = zeroByte(v ^ ('"' * kOnes)) | zeroByte(v ^ ('\\' * kOnes)) |
                     zeroByte(v ^ ('<' * kOnes)) | zeroByte(v ^ ('>' * kOnes)) |
                     zeroByte(v ^ ('&' * kOnes)) | zeroByte(v ^ (0x7f * kOnes));
  return ((v & kHigh) | below20 | special) != 0;
}

// The length of the front of `text` that needs no escape under any option.
size_t plainPrefix(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (anyUnplain(word)) break;
    i += 8;
  }
  while (i < n && plainAscii(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// Bytes that the default options leave as they are: printable ASCII and DEL but for the quote and
// the backslash. A byte from 0x80 up is not, as its sequence must be checked.
constexpr bool keptByDefault(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

#if defined(__SSE2__)
// A bit for each of the 16 bytes that keptByDefault refuses.
inline unsigned notKeptMask(__m128i v) {
  // Signed, bytes from 0x80 up are negative: one compare finds them and the controls.
  __m128i m = _mm_or_si128(
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// The length of the front of `text` that the default options copy as it is. Texts of the RPC
// answers are mostly short and plain, so the test runs 16 bytes at a time where it can, and a
// text's last bytes are tested by one load that ends at its end rather than one by one.
size_t keptPrefix(std::string_view text) {
  const char* s = text.data();
  const size_t n = text.size();
  size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    auto hits = [s](size_t at) {
      return notKeptMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at)));
    };
    for (; i + 16 <= n; i += 16)
      if (unsigned m = hits(i)) return i + static_cast<size_t>(__builtin_ctz(m));
    if (i == n) return n;
    // The last 16 bytes, overlapping what is known to be plain.
    unsigned m = hits(n - 16) >> (i - (n - 16));
    return m ? i + static_cast<size_t>(__builtin_ctz(m)) : n;
  }
#endif
  while (i < n && keptByDefault(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Whether a word of `text` holds a byte that the default options do not keep as it is (a byte
// from 0x80 up counts, as its sequence must be checked).
template <typename Word>
bool anyNotKept(Word v) {
  constexpr Word kOnes = static_cast<Word>(0x0101010101010101ull);
  constexpr Word kHigh = static_cast<Word>(0x8080808080808080ull);
  auto zeroByte = [](Word x) -> Word { return (x - kOnes) & ~x & kHigh; };
  Word below20 = (v - 0x20 * kOnes) & ~v & kHigh;
  return ((v & kHigh) | below20 | zeroByte(v ^ ('"' * kOnes)) | zeroByte(v ^ ('\\' * kOnes))) != 0;
}

template <typename Word>
Word load(const char* p) {
  Word v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename Word>
void store(char* p, Word v) {
  std::memcpy(p, &v, sizeof v);
}

// Copies `text` to `out` as it is when the default options keep every byte of it, testing and
// copying a block at a time (a text's last block overlaps the one before rather than going byte
// by byte), and returns the end of the copy; returns nullptr, having written some bytes or none,
// when a byte needs a look. Most texts of the RPC answers are short and plain.
char* copyIfKept(char* out, std::string_view text) {
  const char* s = text.data();
  const size_t n = text.size();
  if (n >= 16) {
#if defined(__SSE2__)
    auto copyBlock = [&](size_t at) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
      if (notKeptMask(v) != 0) return false;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), v);
      return true;
    };
#else
    auto copyBlock = [&](size_t at) {
      auto a = load<uint64_t>(s + at), b = load<uint64_t>(s + at + 8);
      if (anyNotKept(a) || anyNotKept(b)) return false;
      store(out + at, a);
      store(out + at + 8, b);
      return true;
    };
#endif
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
      if (!copyBlock(i)) return nullptr;
    if (i < n && !copyBlock(n - 16)) return nullptr;
  } else if (n >= 8) {
    auto a = load<uint64_t>(s), b = load<uint64_t>(s + n - 8);
    if (anyNotKept(a) || anyNotKept(b)) return nullptr;
    store(out, a);
    store(out + n - 8, b);
  } else if (n >= 4) {
    auto a = load<uint32_t>(s), b = load<uint32_t>(s + n - 4);
    if (anyNotKept(a) || anyNotKept(b)) return nullptr;
    store(out, a);
    store(out + n - 4, b);
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (!keptByDefault(static_cast<unsigned char>(s[i]))) return nullptr;
      out[i] = s[i];
    }
  }
  return out + n;
}

// Where escape() writes: a string that grows, or memory known to be large enough.
struct StringSink {
  std::string& out;
  void append(const char* p, size_t n) { out.append(p, n); }
  void append(std::string_view s) { out.append(s); }
};
struct BufferSink {
  char* p;
  void append(const char* s, size_t n) {
    std::memcpy(p, s, n);
    p += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
};

template <typename Sink>
void appendU4(Sink& out, char32_t cp) {
  const char* digits = hex_detail::digits(HexCase::kLower);
  char buf[6] = {'\\', 'u'};
  for (int k = 0; k < 4; ++k) buf[2 + k] = digits[(cp >> (12 - 4 * k)) & 15];
  out.append(buf, 6);
}

// Escapes `text`; `quoting` says whether quotes and backslashes are escaped too.
template <typename Sink>
void escape(Sink& out, std::string_view text, const JsonStringOptions& o, bool quoting) {
  const bool defaults = quoting && !o.escapeHtml && !o.escapeAllControls;
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    i += defaults ? keptPrefix(text.substr(i)) : plainPrefix(text.substr(i));
    if (i == n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bool special = c < 0x20 || (c == 0x7f && o.escapeAllControls) ||
                     (quoting && (c == '"' || c == '\\')) ||
                     (o.escapeHtml && (c == '<' || c == '>' || c == '&'));
      if (!special) {
        ++i;
        continue;
      }
      out.append(text.data() + run, i - run);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b':
          if (o.shortControlEscapes)
            out.append("\\b");
          else
            appendU4(out, c);
          break;
        case '\f':
          if (o.shortControlEscapes)
            out.append("\\f");
          else
            appendU4(out, c);
          break;
        default: appendU4(out, c);
      }
      run = ++i;
      continue;
    }
    DecodedRune r = decodeUtf8(text.substr(i));
    bool plain = r.length != 0 && r.value != 0x2028 && r.value != 0x2029 &&
                 !(o.escapeAllControls && r.value <= 0x9f);
    if (plain) {
      i += r.length;
      continue;
    }
    out.append(text.data() + run, i - run);
    appendU4(out, r.length == 0 ? char32_t{0xfffd} : r.value);
    i += r.length == 0 ? 1 : r.length;
    run = i;
  }
  out.append(text.data() + run, n - run);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text, const JsonStringOptions& options) {
  out += '"';
  StringSink sink{out};
  escape(sink, text, options, true);
  out += '"';
}

char* writeJsonString(char* out, std::string_view text) {
  *out++ = '"';
  if (char* end = copyIfKept(out, text)) {
    *end = '"';
    return end + 1;
  }
  BufferSink sink{out};
  escape(sink, text, JsonStringOptions{}, true);
  *sink.p = '"';
  return sink.p + 1;
}

void appendControlsEscaped(std::string& out, std::string_view text) {
  StringSink sink{out};
  escape(sink, text, JsonStringOptions{.escapeAllControls = true}, false);
}

}  // namespace corvik::text
