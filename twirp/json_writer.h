#pragma once
// Writing the JSON form of the RPC messages. Each schema file's message types get a writer
// generated beside their service code (tools/protoc-gen-corvik writes "<file>.json.h"): one
// overload writeJson(Writer&, const Message&) per message type and writeJson(Writer&, Enum) per
// enum type, in the namespace of the message classes, found by argument-dependent lookup. The
// generated code calls only the primitives of Writer below; the form is fixed here:
//
// Keys are the field names as declared ("image_id"), fields come in declaration order, every field
// is written also at its default (0, "", false, [] for an empty list, null for an absent message
// or an unset optional field), of a oneof only the member that is set is written, 64-bit integers
// are quoted decimal texts, floats are the shortest text that reads back to the same value ("NaN",
// "Infinity" and "-Infinity" quoted), bytes are base64, enums are their value names (a number this
// build does not know is written as the number), maps are objects with sorted keys (numbers by
// value, texts by bytes, false before true), and there is no white space. Text that is not valid
// UTF-8 is written with each offending byte replaced by U+FFFD, so writing never fails.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/text/json_string.h"

namespace corvik::twirp::json {

// Appends to a string through a cursor into memory made ready in advance, so that each piece
// costs one bounds test and a copy.
class Writer {
 public:
  // `expected`: the size the whole text will likely reach, reserved at once so that a large
  // answer is not copied again and again as it grows.
  Writer(std::string& out, size_t expected);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { finish(); }

  // Gives `out` its final size. Nothing may be written after.
  void finish();

  // A constant piece (a key with its quotes and colon, a bracket, a literal).
  template <size_t N>
  void put(const char (&text)[N]) {
    room(N - 1);
    std::memcpy(p_, text, N - 1);
    p_ += N - 1;
  }
  void put(char c) {
    room(1);
    *p_++ = c;
  }

  void int32(int32_t v) { number(v); }
  void uint32(uint32_t v) { number(v); }
  void int64(int64_t v) { quotedNumber(v); }
  void uint64(uint64_t v) { quotedNumber(v); }
  void boolean(bool v) {
    if (v)
      put("true");
    else
      put("false");
  }
  void float32(float v);
  void float64(double v);
  void string(std::string_view v) {
    room(text::maxJsonStringSize(v.size()));
    p_ = text::writeJsonString(p_, v);
  }
  void bytes(std::string_view v);

  // A map key: always a JSON text.
  void key(std::string_view k) { string(k); }
  void key(bool k) {
    if (k)
      put("\"true\"");
    else
      put("\"false\"");
  }
  template <typename T>
  std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>> key(T k) {
    quotedNumber(k);
  }

  // A message whose first written field is not known in advance (it may be an unset member of a
  // oneof) writes every key with its leading comma; at its end, closeFlexible() turns the first
  // comma into the opening brace, or writes "{" when no field was written.
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  void closeFlexible(size_t open) {
    if (offset() == open)
      put('{');
    else
      begin_[open] = '{';
    put('}');
  }

 private:
  template <typename T>
  void number(T v) {
    room(24);
    p_ = std::to_chars(p_, p_ + 24, v).ptr;
  }
  template <typename T>
  void quotedNumber(T v) {
    room(24);
    *p_++ = '"';
    p_ = std::to_chars(p_, p_ + 22, v).ptr;
    *p_++ = '"';
  }
  void room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) grow(n);
  }
  void grow(size_t n);

  std::string& out_;
  char* begin_;  // out_.data(), kept in step with out_'s buffer
  char* p_;
  char* end_;
  bool finished_ = false;
};

// Writes the entries of a map sorted by key, each value by `value(w, v)`.
template <typename Map, typename F>
void writeMap(Writer& w, const Map& map, F value) {
  using Entry = typename Map::value_type;
  std::vector<const Entry*> entries;
  entries.reserve(map.size());
  for (const Entry& e : map) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const Entry* a, const Entry* b) { return a->first < b->first; });
  w.put('{');
  bool first = true;
  for (const Entry* e : entries) {
    if (!first) w.put(',');
    first = false;
    w.key(e->first);
    w.put(':');
    value(w, e->second);
  }
  w.put('}');
}

// Appends the JSON form of `message` to `out`; `M` needs a generated writer.
template <typename M>
void marshal(const M& message, std::string& out) {
  // The JSON form runs two to three times the binary size (names, quotes, fields at their
  // defaults); pages reserved beyond the end are never touched.
  Writer w(out, 3 * message.ByteSizeLong() + 256);
  writeJson(w, message);
  w.finish();
}

template <typename M>
std::string marshal(const M& message) {
  std::string out;
  marshal(message, out);
  return out;
}

}  // namespace corvik::twirp::json
