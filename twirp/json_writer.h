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
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/text/json_string.h"

namespace corvik::twirp::json {

// A JSON text in memory of its own. It grows by realloc, which moves a large block by remapping
// its pages rather than copying them, so an answer needs no size estimate up front.
//
// Given a drain, a buffer holding `threshold` bytes or more hands them to it and starts over in the
// same memory, so that a large answer goes out in pieces and is never held whole. Pieces are cut
// only outside flexible messages, whose first byte is patched when they close.
class Buffer {
 public:
  using Drain = std::function<void(std::string_view)>;
  Buffer() = default;
  Buffer(size_t threshold, Drain drain) : threshold_(threshold), drain_(std::move(drain)) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  // What is held: the whole text, or its end after the pieces drained.
  std::string_view view() const { return {data_, size_}; }
  // How many bytes went to the drain.
  size_t drained() const { return drained_; }

 private:
  friend class Writer;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t threshold_ = 0;
  size_t drained_ = 0;
  Drain drain_;
};

// Appends to a Buffer through a cursor, so that each piece costs one bounds test and a copy.
class Writer {
 public:
  explicit Writer(Buffer& out)
      : out_(out), p_(out.data_ + out.size_), end_(out.data_ + out.capacity_) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { finish(); }

  // Gives the buffer its final size. Nothing may be written after.
  void finish() { out_.size_ = offset(); }

  // A constant piece (a key with its quotes and colon, a bracket, a literal).
  template <size_t N>
  [[gnu::always_inline]] void put(const char (&text)[N]) {
    room(N - 1);
    std::memcpy(p_, text, N - 1);
    p_ += N - 1;
  }
  [[gnu::always_inline]] void put(char c) {
    room(1);
    *p_++ = c;
  }

  void int32(int32_t v);
  void uint32(uint32_t v);
  void int64(int64_t v);
  void uint64(uint64_t v);
  [[gnu::always_inline]] void boolean(bool v) {
    if (v)
      put("true");
    else
      put("false");
  }
  void float32(float v);
  void float64(double v);
  [[gnu::always_inline]] void string(std::string_view v) {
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
  void key(int32_t k);
  void key(uint32_t k);
  void key(int64_t k) { int64(k); }
  void key(uint64_t k) { uint64(k); }

  // A message whose first written field is not known in advance (it may be an unset member of a
  // oneof) writes every key with its leading comma; at its end, closeFlexible() turns the first
  // comma into the opening brace, or writes "{" when no field was written. The position
  // openFlexible() gives stays in the buffer until then.
  size_t openFlexible() {
    ++flexible_;
    return offset();
  }
  void closeFlexible(size_t open) {
    --flexible_;
    if (offset() == open)
      put('{');
    else
      out_.data_[open] = '{';
    put('}');
  }

 private:
  [[gnu::always_inline]] void room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) grow(n);
  }
  [[gnu::noinline]] void grow(size_t n);
  template <typename I>
  void quoted(I v);

  size_t offset() const { return static_cast<size_t>(p_ - out_.data_); }

  Buffer& out_;
  char* p_;
  char* end_;
  int flexible_ = 0;  // flexible messages open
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
void marshal(const M& message, Buffer& out) {
  Writer w(out);
  writeJson(w, message);
}

template <typename M>
std::string marshal(const M& message) {
  Buffer out;
  marshal(message, out);
  return std::string(out.view());
}

}  // namespace corvik::twirp::json
