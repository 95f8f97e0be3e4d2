/*
 * Table tests for the text helpers: UTF-8 decoding and encoding, JSON string escaping under three
 * option sets together with a writer into a buffer sized in advance, control escaping, base64 in
 * strict, lenient and line-wrapped forms, hex, UUID normalising and percent-encoding. Each case
 * pairs an input with the exact expected output. Some tests feed one helper's output into another,
 * such as appendUtf8 into decodeUtf8 and base64Encode into both decoders, to check that the two
 * agree.
 */
#include <gtest/gtest.h>

#include "internal/text/ascii.h"
#include "internal/text/base64.h"
#include "internal/text/hex.h"
#include "internal/text/json_string.h"
#include "internal/text/utf8.h"

namespace corvik::text {
namespace {

TEST(DecodeUtf8, ValidAndInvalidSequences) {
  struct Case {
    std::string bytes;
    char32_t value;
    size_t length;  // 0: not valid UTF-8
  };
  // The valid rows cover lengths 1 to 4 and the highest code point. The invalid rows cover
  // overlong forms, a surrogate, a value past the top, lead byte F5, and sequences that stop
  // early.
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xc3\xa9x", U'\u00e9', 2},
      {"\xe2\x80\xa8", U'\u2028', 3},
      {"\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\x80", 0, 0},              // a continuation byte alone
      {"\xc0\xaf", 0, 0},          // overlong "/"
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x80\xaf", 0, 0},      // overlong in three bytes
      {"\xf0\x80\x80\xaf", 0, 0},  // overlong in four bytes
      {"\xed\xa0\x80", 0, 0},      // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xe2\x80", 0, 0},  // cut short
      {"\xc3x", 0, 0},     // a continuation missing
  };
  // decodeUtf8 reads a single sequence from the front of the bytes. The value is compared only for
  // valid rows, since an invalid one reports length 0.
  for (const auto& c : cases) {
    DecodedRune r = decodeUtf8(c.bytes);
    EXPECT_EQ(r.length, c.length) << testing::PrintToString(c.bytes);
    if (c.length) {
      EXPECT_EQ(r.value, c.value) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(AppendUtf8, RoundTripsThroughTheDecoder) {
  // The code points sit on both sides of each point where the encoded length grows (0x7f/0x80,
  // 0x7ff/0x800, 0xfffd/0x10000), and include 0 and the top value 0x10ffff.
  for (char32_t cp : {char32_t{0}, char32_t{0x7f}, char32_t{0x80}, char32_t{0x7ff}, char32_t{0x800},
                      char32_t{0xfffd}, char32_t{0x10000}, char32_t{0x10ffff}}) {
    std::string s;
    appendUtf8(s, cp);
    DecodedRune r = decodeUtf8(s);
    // The decoded length must equal the whole string, so appendUtf8 wrote exactly one sequence and
    // nothing extra.
    EXPECT_EQ(r.length, s.size()) << static_cast<uint32_t>(cp);
    EXPECT_EQ(r.value, cp);
  }
}

TEST(AppendJsonString, OptionsOfTheThreeUsers) {
  // plain uses every default. queue adds short escapes and HTML escaping, and terminal escapes
  // every control. The three names are the option sets as the cases below use them.
  const JsonStringOptions plain;
  const JsonStringOptions queue{.shortControlEscapes = true, .escapeHtml = true};
  const JsonStringOptions terminal{.escapeAllControls = true};
  struct Case {
    std::string in;
    JsonStringOptions options;
    std::string want;
  };
  const Case cases[] = {
      {"", plain, R"("")"},
      {"plain text", plain, R"("plain text")"},
      {"q\"b\\s/", plain, R"("q\"b\\s/")"},
      {std::string("\n\r\t\b\f\x01\x1f\0", 8), plain, R"("\n\r\t\u0008\u000c\u0001\u001f\u0000")"},
      {std::string("\b\f", 2), queue, R"("\b\f")"},
      {"<a>&b", plain, R"("<a>&b")"},
      {"<a>&b", queue, R"("\u003ca\u003e\u0026b")"},
      {"del\x7f", plain, "\"del\x7f\""},
      {"del\x7f", terminal, R"("del\u007f")"},
      {"c1\xc2\x9b", plain, "\"c1\xc2\x9b\""},
      {"c1\xc2\x9b nbsp\xc2\xa0", terminal, "\"c1\\u009b nbsp\xc2\xa0\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", plain, "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", plain, R"("ls\u2028ps\u2029")"},
      {"bad\xff\xc3(", plain, R"("bad\ufffd\ufffd(")"},
      {"cut\xe2\x80", queue, R"("cut\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // appendJsonString appends to out, so the existing "prefix:" must survive in front of the
    // quoted result.
    std::string out = "prefix:";
    appendJsonString(out, c.in, c.options);
    EXPECT_EQ(out, "prefix:" + c.want) << testing::PrintToString(c.in);
  }
}

// Plain text is skipped a word or a block at a time: whatever escapes must be found at every
// offset and in texts of every length, also right at and across a word's or a block's edge.
TEST(AppendJsonString, FindsWhatEscapesAtEveryOffset) {
  const JsonStringOptions plain;
  const JsonStringOptions queue{.shortControlEscapes = true, .escapeHtml = true};
  const JsonStringOptions terminal{.escapeAllControls = true};
  struct Case {
    std::string in;
    JsonStringOptions options;
    std::string want;
  } cases[] = {
      {"\"", plain, "\\\""},         {"\\", plain, "\\\\"},
      {"\n", plain, "\\n"},          {std::string(1, '\0'), plain, "\\u0000"},
      {"\x1f", plain, "\\u001f"},    {"\x7f", plain, "\x7f"},
      {"\x7f", terminal, "\\u007f"}, {"<", plain, "<"},
      {"&", queue, "\\u0026"},       {"\xc3\xa9", plain, "\xc3\xa9"},
      {"\xff", plain, "\\ufffd"},    {"\xe2\x80\xa8", plain, "\\u2028"},
  };
  for (const auto& c : cases) {
    // writeJsonString takes no options, so only rows that produce the same output as the defaults
    // are also checked through it.
    const bool defaults = !c.options.escapeHtml && !c.options.escapeAllControls;
    // Texts of 1 to 41 bytes: each length with a block's test of its own (words, 16-byte blocks,
    // the last block overlapping).
    for (size_t at = 0; at <= 20; ++at) {
      // at and after each run from 0 to 20, placing the escaped text at 441 positions with lengths
      // from 1 to 41 bytes.
      for (size_t after = 0; after <= 20; ++after) {
        std::string in = std::string(at, 'a') + c.in + std::string(after, 'b');
        std::string want = "\"" + std::string(at, 'a') + c.want + std::string(after, 'b') + "\"";
        std::string out;
        appendJsonString(out, in, c.options);
        EXPECT_EQ(out, want) << testing::PrintToString(c.in) << " at " << at << "+" << after;
        if (!defaults) continue;
        // The writer into memory made ready: no byte beyond its end is touched.
        std::string buf(maxJsonStringSize(in.size()) + 1, '#');
        char* end = writeJsonString(buf.data(), in);
        EXPECT_EQ(std::string_view(buf.data(), static_cast<size_t>(end - buf.data())), want)
            << testing::PrintToString(c.in) << " at " << at << "+" << after;
        EXPECT_EQ(buf.back(), '#');
      }
    }
  }
  // Plain texts of every length up to three blocks, copied whole.
  for (size_t n = 0; n <= 48; ++n) {
    std::string in(n, 'x');
    // Here the buffer is exactly maxJsonStringSize, with no spare byte.
    std::string buf(maxJsonStringSize(n), '#');
    char* end = writeJsonString(buf.data(), in);
    EXPECT_EQ(std::string_view(buf.data(), static_cast<size_t>(end - buf.data())),
              "\"" + in + "\"");
  }
}

TEST(AppendControlsEscaped, KeepsQuotesAndBackslashesEscapesControls) {
  std::string out;
  appendControlsEscaped(out, "a \"b\" c:\\d\n\x1b[31m\t\x7f\xc2\x85\xff\xc3\xa9");
  EXPECT_EQ(out, "a \"b\" c:\\d\\n\\u001b[31m\\t\\u007f\\u0085\\ufffd\xc3\xa9");
}

TEST(Base64, EncodesTheStandardVectorsAndDecodesThemBack) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},  // the two characters url form differs in
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text) << c.bytes;
    // Both decoders must read back exactly what base64Encode wrote.
    auto strict = base64Decode(c.text);
    ASSERT_TRUE(strict.ok()) << c.text;
    EXPECT_EQ(*strict, c.bytes);
    auto lenient = base64DecodeAnyAlphabet(c.text);
    ASSERT_TRUE(lenient.ok()) << c.text;
    EXPECT_EQ(*lenient, c.bytes);
  }
}

// Strict decoding accepts only padded text in the standard alphabet. Lenient decoding also takes
// unpadded text, the URL alphabet and short padding. Both refuse padding in the middle, a lone
// leftover character, whitespace or line breaks, and any other character.
TEST(Base64, StrictAndLenientDecodingRefuseWhatTheyMust) {
  struct Case {
    std::string text;
    bool strict, lenient;
  } cases[] = {
      {"Zm8", false, true},    // unpadded
      {"-_-_", false, true},   // url alphabet
      {"Zg=", false, true},    // short padding
      {"Zm=8", false, false},  // padding inside
      {"Z===", false, false},  // a lone character
      {"Zm9v\r\n", false, false}, {"Zm 9v", false, false}, {"Zm9v*A==", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Decode(c.text).ok(), c.strict) << c.text;
    EXPECT_EQ(base64DecodeAnyAlphabet(c.text).ok(), c.lenient) << c.text;
  }
  // The URL alphabet's "-_" decodes to the same bytes as "+/" in the standard alphabet.
  EXPECT_EQ(*base64DecodeAnyAlphabet("-_-_"), "\xfb\xff\xbf");
}

TEST(Base64Lines, CutsAtTheWidthWithCrlfAndWritesNothingForNothing) {
  EXPECT_EQ(base64Lines(""), "");
  // With width 4, every line, the last included, is four characters followed by CRLF, and padding
  // stays on the last line.
  EXPECT_EQ(base64Lines("foobar", 4), "Zm9v\r\nYmFy\r\n");
  EXPECT_EQ(base64Lines("fooba", 4), "Zm9v\r\nYmE=\r\n");
  // 57 bytes fill one 76-column line exactly; one more byte starts another.
  std::string bytes(57, 'x');
  // 57 bytes make 19 groups of 4 characters, 76 in all, so the whole encoding is one line plus
  // CRLF.
  EXPECT_EQ(base64Lines(bytes), base64Encode(bytes) + "\r\n");
  bytes += 'x';
  std::string text = base64Lines(bytes);
  // The 58th byte makes a 20th group. The first CRLF sits at 76, and from index 78 only "eA==",
  // that byte with its padding, and a final CRLF remain.
  EXPECT_EQ(text.find("\r\n"), 76u);
  EXPECT_EQ(text.substr(78), "eA==\r\n");
}

TEST(Hex, DigitsOfBothCasesAndBack) {
  // Lowercase is the default, and every byte gives two digits, including 0x00.
  EXPECT_EQ(hexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(hexEncode("\xa5\xff", HexCase::kUpper), "A5FF");
  EXPECT_EQ(hexEncode(""), "");
  std::string out = "x";
  // appendHex writes the value in the given number of digits, zero-padded, so 0x1f600 in 8 digits
  // is "0001f600". 0xe9 in 4 uppercase digits is "00E9", and 0x7ab in 2 digits keeps only "ab".
  appendHex(out, 0x1f600, 8);
  appendHex(out, 0xe9, 4, HexCase::kUpper);
  appendHex(out, 0x7ab, 2);  // only the low digits
  EXPECT_EQ(out, "x0001f60000E9ab");
  for (char c : std::string("0123456789abcdefABCDEF")) {
    // The expected value comes from the '0' offset for digits, and for letters from lowercasing
    // with |0x20; for example, 'C'|0x20 is 'c', which gives 12.
    EXPECT_EQ(hexDigitValue(c), c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10) << c;
  }
  // The characters right next to the digit and letter ranges, plus a space and a high byte, must
  // all give -1.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\xff'}) EXPECT_EQ(hexDigitValue(c), -1) << c;
}

// The forms PostgreSQL's uuid input reads, and the near misses it refuses.
TEST(CanonicalUuid, EveryFormTheDatabaseReadsAndNothingElse) {
  // Every accepted form normalises to lowercase with hyphens after 8, 4, 4 and 4 digits.
  const std::string canonical = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11";
  // Accepted forms are uppercase, wrapped in braces, without hyphens, and with a hyphen after any
  // group of four digits, also inside braces.
  for (const char* form : {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
                           "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11",
                           "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}",
                           "a0eebc999c0b4ef8bb6d6bb9bd380a11",
                           "a0ee-bc99-9c0b-4ef8-bb6d-6bb9-bd38-0a11",
                           "{a0eebc99-9c0b4ef8-bb6d6bb9-bd380a11}"}) {
    EXPECT_EQ(canonicalUuid(form), canonical) << form;
  }
  // Each of these is refused, which canonicalUuid reports as an empty string.
  for (const char* form : {"", "{}", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1",   // 31 digits
                           "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a111",              // 33 digits
                           "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11-",              // trailing
                           "-a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",              // leading
                           "a0eeb-c99-9c0b-4ef8-bb6d-6bb9bd380a11",              // mid-group
                           "a0eebc99--9c0b-4ef8-bb6d-6bb9bd380a11",              // doubled
                           "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",              // unclosed
                           "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}",
                           "g0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "small"}) {
    EXPECT_EQ(canonicalUuid(form), "") << form;
  }
}

TEST(PercentEncode, KeepsOnlyTheUnreservedCharacters) {
  // Letters, digits and "-._~" pass through unchanged.
  EXPECT_EQ(percentEncode("Az09-._~"), "Az09-._~");
  // Every other character becomes % followed by two uppercase hex digits, including '%' and '+'
  // themselves.
  EXPECT_EQ(percentEncode(" /?&=%+:@"), "%20%2F%3F%26%3D%25%2B%3A%40");
  // Encoding works byte by byte, so é becomes two escapes and the NUL becomes %00.
  EXPECT_EQ(percentEncode(std::string("\xc3\xa9\x00", 3)), "%C3%A9%00");
}

}  // namespace
}  // namespace corvik::text
