/*
 * Decodes protobuf messages from JSON by walking the message descriptors through reflection, and
 * writes JSON string literals by handing them to the text helper. A Decoder keeps a cursor over
 * the input; its parse methods advance the cursor and return false on failure after storing the
 * error text, and run() turns that text into an invalid-argument failure. Objects fill messages,
 * keyed by JSON name or declared field name; arrays fill repeated fields; objects under map fields
 * become entries; unknown keys are skipped after a full syntax check. Message nesting is capped by
 * kMaxMessageDepth and skipped containers by kMaxSkipDepth.
 */
#include "twirp/json_codec.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "internal/text/base64.h"
#include "internal/text/hex.h"
#include "internal/text/json_string.h"
#include "internal/text/utf8.h"

namespace corvik::twirp::json {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Nested messages deeper than this are refused, like the binary decoder's recursion limit.
constexpr int kMaxMessageDepth = 100;
// Skipped values (of unknown keys) may nest deeper, but not without bound.
constexpr size_t kMaxSkipDepth = 10000;

// ---------------------------------------------------------------------------------------- reading

std::string describeChar(char c) {
  // The quote itself is escaped so the quoted form stays readable; other printable ASCII is shown
  // as it is.
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + c + "'";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  // Other bytes appear as two hex digits, so byte 0x01 shows as '\x01'; the unsigned view keeps
  // bytes above 0x7F from turning negative.
  auto u = static_cast<unsigned char>(c);
  std::string out = "'\\x";
  corvik::text::appendHex(out, u, 2);
  return out + "'";
}

// A scalar field value as read from JSON, before it is stored.
struct Scalar {
  // Only the member matching the field's C++ type is filled: i for signed and enum, u for
  // unsigned, d for float and double, b for bool, s for string and decoded bytes.
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string s;
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// True when the whole text is one JSON number.
bool isJsonNumber(std::string_view t) {
  // Follows the JSON number grammar: no '+' sign, no leading zero before more digits, and a digit
  // after any '.' or exponent; "01", "1." and "-" all give false.
  size_t i = 0, n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < n && isDigit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (i >= n || !isDigit(t[i])) return false;
    while (i < n && isDigit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !isDigit(t[i])) return false;
    while (i < n && isDigit(t[i])) ++i;
  }
  return i == n;
}

bool parseDouble(std::string_view tok, double& out) {
  // The whole token must be consumed. When the value is out of range, a '-' right after the
  // exponent means underflow, which reads as a signed zero: "-1e-400" gives -0.0, while "1e400" is
  // refused.
  auto res = std::from_chars(tok.data(), tok.data() + tok.size(), out);
  if (res.ec == std::errc::result_out_of_range) {
    // Too small to represent reads as zero; too large is refused.
    size_t e = tok.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < tok.size() && tok[e + 1] == '-') {
      out = tok[0] == '-' ? -0.0 : 0.0;
      return true;
    }
    return false;
  }
  return res.ec == std::errc() && res.ptr == tok.data() + tok.size();
}

// An integral value in [lo, hi] from a JSON number text (integer, fraction or exponent form).
bool parseSigned(std::string_view tok, int64_t lo, int64_t hi, int64_t& out) {
  if (tok.find_first_of(".eE") == std::string_view::npos) {
    // Plain integers skip the double path, so large int64 values keep every digit; "2147483648"
    // with the int32 bounds fails the hi check.
    auto res = std::from_chars(tok.data(), tok.data() + tok.size(), out);
    return res.ec == std::errc() && res.ptr == tok.data() + tok.size() && out >= lo && out <= hi;
  }
  double d;
  // Fraction and exponent forms are accepted only for whole values: "1e3" gives 1000, "1.5" is
  // refused.
  if (!parseDouble(tok, d) || std::trunc(d) != d) return false;
  // The middle check refuses 2^63 and above before the cast, which could not hold those values;
  // the hi check alone would not do it for int64, because hi converted to double rounds up to
  // 2^63.
  if (d < static_cast<double>(lo) ||
      d >= -static_cast<double>(std::numeric_limits<int64_t>::min()) || d > static_cast<double>(hi))
    return false;
  out = static_cast<int64_t>(d);
  return out >= lo && out <= hi;
}

bool parseUnsigned(std::string_view tok, uint64_t hi, uint64_t& out) {
  // from_chars on an unsigned type rejects any '-', so "-0" is accepted here; "-1" still fails
  // below.
  if (tok == "-0") {
    out = 0;
    return true;
  }
  if (tok.find_first_of(".eE") == std::string_view::npos) {
    auto res = std::from_chars(tok.data(), tok.data() + tok.size(), out);
    return res.ec == std::errc() && res.ptr == tok.data() + tok.size() && out <= hi;
  }
  double d;
  // The upper bound is 2^64, the first value that does not fit uint64; "-0.0" passes as 0 because
  // -0.0 < 0 is false.
  if (!parseDouble(tok, d) || std::trunc(d) != d || d < 0 || d >= 18446744073709551616.0)
    return false;
  out = static_cast<uint64_t>(d);
  return out <= hi;
}

// One Decoder serves one call; p_ only moves forward, and a failing step stores its text in error_
// and returns false all the way up.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

  // A top-level object fills the message; null leaves it untouched; any other value is
  // syntax-checked and then refused with its JSON kind.
  Status run(Message& m) {
    skipSpace();
    // Empty or whitespace-only input.
    if (p_ == end_) return fail("EOF");
    bool ok;
    if (*p_ == '{') {
      ok = parseMessage(m, 0);
    } else if (*p_ == 'n') {
      ok = literal("null");
    } else {
      const char* start = p_;
      ok = skipValue();
      if (ok) {
        // setError returns false, so ok becomes false; "[1]" gives "cannot unmarshal array into
        // message" followed by the message's full name.
        ok = setError("cannot unmarshal " + jsonKind(*start) + " into message " +
                      m.GetDescriptor()->full_name());
      }
    }
    if (!ok) return corvik::Error(error_, corvik::ErrorCode::kInvalidArgument);
    return {};
  }

 private:
  static Status fail(std::string text) {
    return corvik::Error(std::move(text), corvik::ErrorCode::kInvalidArgument);
  }

  bool setError(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool unexpectedEnd() { return setError("unexpected EOF"); }
  bool badChar(std::string_view context) {
    return setError("invalid character " + describeChar(*p_) + " " + std::string(context));
  }

  // '{' is not listed because run() never passes it here and typeError handles it itself.
  static std::string jsonKind(char c) {
    switch (c) {
      case '[': return "array";
      case '"': return "string";
      case 't':
      case 'f': return "bool";
      default: return "number";
    }
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // An object key and its colon, from the opening quote; leaves p_ at the start of the value.
  bool readKey(std::string& key) {
    // Caller guarantees p_ < end_.
    if (*p_ != '"') return badChar("looking for beginning of object key string");
    if (!parseString(key)) return false;
    skipSpace();
    if (p_ == end_) return unexpectedEnd();
    if (*p_ != ':') return badChar("after object key");
    ++p_;
    skipSpace();
    if (p_ == end_) return unexpectedEnd();
    return true;
  }

  // "nu" at the end of input gives "unexpected EOF"; "nulx" reports the character 'x'.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_) return unexpectedEnd();
      if (*p_ != c) return badChar("in literal " + std::string(word));
      ++p_;
    }
    return true;
  }

  // p_ at '"'. Decodes escapes and checks that the text is valid UTF-8.
  bool parseString(std::string& out) {
    out.clear();
    ++p_;
    for (;;) {
      // Runs of plain ASCII are appended in one call; the scan stops at a quote, backslash,
      // control byte or non-ASCII byte.
      const char* run = p_;
      while (p_ < end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return unexpectedEnd();
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      // Raw control characters must be escaped in JSON text.
      if (c < 0x20) return badChar("in string literal");
      if (c >= 0x80) {
        // A length of 0 marks bytes that are not valid UTF-8; valid sequences are copied
        // unchanged.
        size_t len = text::decodeUtf8(std::string_view(p_, end_ - p_)).length;
        if (len == 0) return setError("invalid UTF-8 in string");
        out.append(p_, len);
        p_ += len;
        continue;
      }
      // Backslash escape.
      ++p_;
      if (p_ == end_) return unexpectedEnd();
      switch (*p_) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          ++p_;
          char32_t cp;
          if (!hex4(cp)) return false;
          if (text::isHighSurrogate(cp) && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            char32_t low;
            if (!hex4(low)) return false;
            if (text::isLowSurrogate(low)) {
              cp = text::joinSurrogates(cp, low);
            } else {
              p_ = save;  // not a pair: the high half stands alone
            }
          }
          text::appendUtf8(out, text::replaceLoneSurrogate(cp));
          // hex4 has already moved past the digits, so the ++p_ below is skipped.
          continue;
        }
        default: return badChar("in string escape code");
      }
      // Steps past the one-character escape.
      ++p_;
    }
  }

  bool hex4(char32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return unexpectedEnd();
      char c = *p_;
      int v = corvik::text::hexDigitValue(c);
      if (v < 0) return badChar("in \\u hexadecimal character escape");
      // Digits accumulate most significant first: "00e9" gives 0xE9.
      out = (out << 4) | static_cast<char32_t>(v);
      ++p_;
    }
    return true;
  }

  // p_ at '-' or a digit.
  bool lexNumber(std::string_view& tok) {
    // Same grammar as isJsonNumber, but it reports EOF and bad characters separately; the
    // character after the token is left for the caller.
    const char* start = p_;
    auto digits = [&]() {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    };
    if (*p_ == '-') ++p_;
    if (p_ == end_) return unexpectedEnd();
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      return badChar("in numeric literal");
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return unexpectedEnd();
      if (!isDigit(*p_)) return badChar("after decimal point in numeric literal");
      digits();
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return unexpectedEnd();
      if (!isDigit(*p_)) return badChar("in exponent of numeric literal");
      digits();
    }
    tok = std::string_view(start, p_ - start);
    return true;
  }

  // Skips one JSON value, checking its syntax; iterative so that deep nesting cannot exhaust the
  // stack.
  bool skipValue() {
    // closers holds the bracket each open container still needs, and wantKey is set when the next
    // element is an object member. For {"a":[1]}: push '}', read key "a", push ']', read 1, then
    // pop ']' and '}'.
    std::vector<char> closers;
    bool wantKey = false;
    for (;;) {
      skipSpace();
      if (p_ == end_) return unexpectedEnd();
      if (wantKey) {
        // The key lands in scratch_ and is discarded.
        if (!readKey(scratch_)) return false;
        wantKey = false;
      }
      // One value.
      char c = *p_;
      if (c == '{' || c == '[') {
        if (closers.size() >= kMaxSkipDepth) return setError("exceeded max depth");
        ++p_;
        skipSpace();
        if (p_ == end_) return unexpectedEnd();
        char closer = c == '{' ? '}' : ']';
        // An empty container closes at once and goes on to the after-value loop.
        if (*p_ == closer) {
          ++p_;
        } else {
          closers.push_back(closer);
          wantKey = c == '{';
          continue;
        }
      } else if (c == '"') {
        if (!parseString(scratch_)) return false;
      } else if (c == '-' || isDigit(c)) {
        std::string_view tok;
        if (!lexNumber(tok)) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else {
        return badChar("looking for beginning of value");
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        // The outermost value is complete; nothing after it is read.
        if (closers.empty()) return true;
        skipSpace();
        if (p_ == end_) return unexpectedEnd();
        if (*p_ == ',') {
          ++p_;
          // A trailing comma such as "[1,]" then meets ']' and fails as an invalid beginning of a
          // value.
          wantKey = closers.back() == '}';
          break;
        }
        if (*p_ == closers.back()) {
          ++p_;
          closers.pop_back();
          continue;
        }
        return badChar(closers.back() == '}' ? "after object key:value pair"
                                             : "after array element");
      }
    }
  }

  // p_ at '{'.
  bool parseMessage(Message& m, int depth) {
    // The top level is depth 0; each nested message and each map value adds one.
    if (depth >= kMaxMessageDepth) return setError("exceeded max depth");
    ++p_;
    const Descriptor* d = m.GetDescriptor();
    // Sized on the first known key; marks fields that were set through their JSON name.
    std::vector<bool> camelSeen;
    skipSpace();
    if (p_ == end_) return unexpectedEnd();
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    for (;;) {
      skipSpace();
      if (p_ == end_) return unexpectedEnd();
      if (!readKey(key)) return false;

      bool camel = false;
      const FieldDescriptor* f = findField(d, key, camel);
      bool ok;
      if (!f) {
        ok = skipValue();
      } else {
        if (camelSeen.empty()) camelSeen.resize(d->field_count());
        if (camel) {
          camelSeen[f->index()] = true;
          ok = parseField(m, f, depth);
        } else if (camelSeen[f->index()]) {
          // For {"foo_bar":1,"fooBar":2} the second key overwrites the first, because parseField
          // clears the field; for {"fooBar":2,"foo_bar":1} the later key is skipped; both give 2.
          ok = skipValue();  // the lowerCamelCase key of this field wins
        } else {
          ok = parseField(m, f, depth);
        }
      }
      if (!ok) return false;

      skipSpace();
      if (p_ == end_) return unexpectedEnd();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return badChar("after object key:value pair");
    }
  }

  // The field named by the key: its JSON name (camel = true) or its declared name.
  static const FieldDescriptor* findField(const Descriptor* d, const std::string& key,
                                          bool& camel) {
    // JSON names are searched first by linear scan; when a field's JSON name equals its declared
    // name, camel is true.
    for (int i = 0, n = d->field_count(); i < n; ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->json_name() == key) {
        camel = true;
        return f;
      }
    }
    camel = false;
    return d->FindFieldByName(key);
  }

  bool parseField(Message& m, const FieldDescriptor* f, int depth) {
    const Reflection* r = m.GetReflection();
    // A repeated key therefore replaces the whole list rather than appending to it.
    r->ClearField(&m, f);  // a key given twice keeps its last value
    // null clears a field of any type, messages included.
    if (*p_ == 'n') return literal("null");
    if (f->is_map()) return parseMap(m, r, f, depth);
    if (f->is_repeated()) {
      // A repeated field needs an array.
      if (*p_ != '[') return typeError(f);
      ++p_;
      skipSpace();
      if (p_ == end_) return unexpectedEnd();
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      for (;;) {
        skipSpace();
        if (p_ == end_) return unexpectedEnd();
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          // A null element reaches typeError and fails as an invalid character 'n'; the scalar
          // elements below fail the same way.
          if (*p_ != '{') return typeError(f);
          if (!parseMessage(*r->AddMessage(&m, f), depth + 1)) return false;
        } else {
          Scalar v;
          if (!parseScalar(f, v)) return false;
          add(m, r, f, v);
        }
        skipSpace();
        if (p_ == end_) return unexpectedEnd();
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ == ']') {
          ++p_;
          return true;
        }
        return badChar("after array element");
      }
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (*p_ != '{') return typeError(f);
      // Keys missing from the nested object leave that submessage's fields as they already were.
      return parseMessage(*r->MutableMessage(&m, f), depth + 1);
    }
    Scalar v;
    if (!parseScalar(f, v)) return false;
    set(m, r, f, v);
    return true;
  }

  // Each object member adds one entry before its key is converted; the key text becomes the
  // entry's key through scalarFromText, and the value is read into the entry's value field.
  bool parseMap(Message& m, const Reflection* r, const FieldDescriptor* f, int depth) {
    if (*p_ != '{') return typeError(f);
    ++p_;
    const FieldDescriptor* keyField = f->message_type()->map_key();
    const FieldDescriptor* valueField = f->message_type()->map_value();
    skipSpace();
    if (p_ == end_) return unexpectedEnd();
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    for (;;) {
      skipSpace();
      if (p_ == end_) return unexpectedEnd();
      if (!readKey(key)) return false;

      Message* entry = r->AddMessage(&m, f);
      const Reflection* er = entry->GetReflection();
      Scalar k;
      // For an int32 key, "12" is accepted and "x" fails; for a bool key, only "true" and "false"
      // are accepted.
      if (!scalarFromText(keyField, key, k))
        return setError("invalid map key for field " + f->full_name());
      set(*entry, er, keyField, k);
      // A null value leaves the entry's value at its default.
      if (!parseField(*entry, valueField, depth + 1)) return false;

      skipSpace();
      if (p_ == end_) return unexpectedEnd();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return badChar("after object key:value pair");
    }
  }

  bool typeError(const FieldDescriptor* f) {
    // A character that starts a valid JSON value of the wrong kind is named with the field's type;
    // "true" into a string field gives "cannot unmarshal bool into field ... of type string".
    if (*p_ == '"' || *p_ == '{' || *p_ == '[' || *p_ == 't' || *p_ == 'f' || *p_ == '-' ||
        isDigit(*p_)) {
      std::string kind = *p_ == '{' ? "object" : jsonKind(*p_);
      return setError("cannot unmarshal " + kind + " into field " + f->full_name() + " of type " +
                      typeName(f));
    }
    return badChar("looking for beginning of value");
  }

  static std::string typeName(const FieldDescriptor* f) {
    if (f->is_map()) return "map";
    // Message and enum fields show their full type names, other fields the protobuf type name such
    // as "int32".
    std::string t = f->type() == FieldDescriptor::TYPE_MESSAGE ? f->message_type()->full_name()
                    : f->type() == FieldDescriptor::TYPE_ENUM  ? f->enum_type()->full_name()
                                                               : f->type_name();
    return f->is_repeated() ? "repeated " + t : t;
  }

  bool invalidValue(const FieldDescriptor* f, std::string_view tok) {
    // At most the first 64 characters of the value are shown.
    std::string shown(tok.substr(0, 64));
    return setError("invalid value for " + typeName(f) + " field " + f->name() + ": " + shown);
  }

  // Reads a scalar value (not a message) from JSON.
  bool parseScalar(const FieldDescriptor* f, Scalar& v) {
    char c = *p_;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_BOOL:
        if (c == 't') {
          v.b = true;
          return literal("true");
        }
        if (c == 'f') {
          v.b = false;
          return literal("false");
        }
        return typeError(f);
      case FieldDescriptor::CPPTYPE_STRING:
        if (c != '"') return typeError(f);
        if (!parseString(v.s)) return false;
        // Bytes fields are base64 text decoded by base64DecodeAnyAlphabet; on failure the string
        // itself is reported.
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          auto raw = corvik::text::base64DecodeAnyAlphabet(v.s);
          if (!raw.ok()) return invalidValue(f, v.s);
          v.s = std::move(*raw);
        }
        return true;
      case FieldDescriptor::CPPTYPE_ENUM:
        // A quoted enum value must be a declared value name; unquoted enum values fall through and
        // are parsed as int32 numbers.
        if (c == '"') {
          if (!parseString(v.s)) return false;
          const auto* value = f->enum_type()->FindValueByName(v.s);
          if (!value) return invalidValue(f, v.s);
          v.i = value->number();
          return true;
        }
        [[fallthrough]];
      default: {
        std::string_view tok;
        // Numeric fields also accept quoted numbers, so "\"12\"" gives 12; other quoted text is
        // accepted only for float and double, and only as the three words below.
        if (c == '"') {
          if (!parseString(v.s)) return false;
          tok = v.s;
          if (!isJsonNumber(tok)) {
            if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT ||
                f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
              if (tok == "NaN") return v.d = std::numeric_limits<double>::quiet_NaN(), true;
              if (tok == "Infinity") return v.d = std::numeric_limits<double>::infinity(), true;
              if (tok == "-Infinity") return v.d = -std::numeric_limits<double>::infinity(), true;
            }
            return invalidValue(f, tok);
          }
        } else if (c == '-' || isDigit(c)) {
          if (!lexNumber(tok)) return false;
        } else {
          return typeError(f);
        }
        // invalidValue returns false, so the expression is false whenever the parse fails.
        return numberFromText(f, tok, v) || invalidValue(f, tok);
      }
    }
  }

  // Integer types are range-checked against their own C++ type, so "4294967296" is refused for
  // uint32.
  static bool numberFromText(const FieldDescriptor* f, std::string_view tok, Scalar& v) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_ENUM:
        return parseSigned(tok, std::numeric_limits<int32_t>::min(),
                           std::numeric_limits<int32_t>::max(), v.i);
      case FieldDescriptor::CPPTYPE_INT64:
        return parseSigned(tok, std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::max(), v.i);
      case FieldDescriptor::CPPTYPE_UINT32:
        return parseUnsigned(tok, std::numeric_limits<uint32_t>::max(), v.u);
      case FieldDescriptor::CPPTYPE_UINT64:
        return parseUnsigned(tok, std::numeric_limits<uint64_t>::max(), v.u);
      case FieldDescriptor::CPPTYPE_FLOAT:
        if (!parseDouble(tok, v.d)) return false;
        // A value that becomes infinite as a float, such as 1e39, is refused.
        return !std::isinf(static_cast<float>(v.d));
      case FieldDescriptor::CPPTYPE_DOUBLE: return parseDouble(tok, v.d);
      // Bool, string and message types have no number form.
      default: return false;
    }
  }

  // A map key, always a JSON text: the key as it is, "true"/"false", or an integer.
  static bool scalarFromText(const FieldDescriptor* f, const std::string& text, Scalar& v) {
    // Numeric keys must be a complete JSON number before the range check: "1e2" gives 100 for an
    // int32 key, while "+1" is refused.
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: v.s = text; return true;
      case FieldDescriptor::CPPTYPE_BOOL:
        if (text == "true") return v.b = true, true;
        if (text == "false") return v.b = false, true;
        return false;
      default: return isJsonNumber(text) && numberFromText(f, text, v);
    }
  }

  static void set(Message& m, const Reflection* r, const FieldDescriptor* f, Scalar& v) {
    switch (f->cpp_type()) {
      // The narrowing casts stay in range because numberFromText checked each range first.
      case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&m, f, static_cast<int32_t>(v.i)); break;
      case FieldDescriptor::CPPTYPE_INT64: r->SetInt64(&m, f, v.i); break;
      case FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(&m, f, static_cast<uint32_t>(v.u)); break;
      case FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&m, f, v.u); break;
      case FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(&m, f, static_cast<float>(v.d)); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(&m, f, v.d); break;
      case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&m, f, v.b); break;
      case FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(&m, f, static_cast<int>(v.i)); break;
      case FieldDescriptor::CPPTYPE_STRING: r->SetString(&m, f, std::move(v.s)); break;
      // Message values never reach here; parseMessage fills them.
      case FieldDescriptor::CPPTYPE_MESSAGE: break;
    }
  }

  // Same conversion as set, appending to a repeated field.
  static void add(Message& m, const Reflection* r, const FieldDescriptor* f, Scalar& v) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: r->AddInt32(&m, f, static_cast<int32_t>(v.i)); break;
      case FieldDescriptor::CPPTYPE_INT64: r->AddInt64(&m, f, v.i); break;
      case FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(&m, f, static_cast<uint32_t>(v.u)); break;
      case FieldDescriptor::CPPTYPE_UINT64: r->AddUInt64(&m, f, v.u); break;
      case FieldDescriptor::CPPTYPE_FLOAT: r->AddFloat(&m, f, static_cast<float>(v.d)); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: r->AddDouble(&m, f, v.d); break;
      case FieldDescriptor::CPPTYPE_BOOL: r->AddBool(&m, f, v.b); break;
      case FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(&m, f, static_cast<int>(v.i)); break;
      case FieldDescriptor::CPPTYPE_STRING: r->AddString(&m, f, std::move(v.s)); break;
      case FieldDescriptor::CPPTYPE_MESSAGE: break;
    }
  }

  // p_ is the cursor and end_ is one past the last input byte.
  const char* p_;
  const char* end_;
  // Text of the failing step, read only by run().
  std::string error_;
  // Reused buffer for keys and strings that are parsed only to be discarded.
  std::string scratch_;
};

}  // namespace

void appendString(std::string& out, std::string_view s) {
  text::appendJsonString(out, s);
}

Status unmarshal(std::string_view input, Message& message) {
  // A fresh Decoder is built for each call; fields the input does not name keep the values the
  // message already held.
  return Decoder(input).run(message);
}

}  // namespace corvik::twirp::json
