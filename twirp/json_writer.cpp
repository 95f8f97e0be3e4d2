#include "twirp/json_writer.h"

#include <cmath>
#include <cstdlib>
#include <new>

#include "internal/text/base64.h"

namespace corvik::twirp::json {
namespace {

// The first allocation: most answers fit.
constexpr size_t kInitialCapacity = 16 * 1024;

// The shortest text that reads back to the same float or double: plain decimal notation, or
// exponent notation below 1e-6 and from 1e21 on ("1e-7", "1e+21"). At most 32 bytes.
template <typename T>
char* writeFloat(char* out, T value) {
  auto put = [&out](std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    out += s.size();
  };
  if (std::isnan(value)) {
    put("\"NaN\"");
    return out;
  }
  if (std::isinf(value)) {
    put(value > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    return out;
  }
  // The shortest digits come from the exponent form ("-1.2345e+20"); plain notation is then laid
  // out from them, padding with zeros rather than printing the binary value's exact expansion.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  size_t e = text.find('e');
  char digits[32];
  size_t n = 0;
  for (char c : text.substr(0, e))
    if (c != '.') digits[n++] = c;
  int exp = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);

  if (negative) *out++ = '-';
  T magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < T(1e-6) || magnitude >= T(1e21))) {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      put(std::string_view(digits + 1, n - 1));
    }
    *out++ = 'e';
    *out++ = exp < 0 ? '-' : '+';
    if (exp >= 0 && exp < 10) *out++ = '0';
    out = std::to_chars(out, out + 8, exp < 0 ? -exp : exp).ptr;
  } else if (exp < 0) {
    put("0.");
    std::memset(out, '0', static_cast<size_t>(-exp - 1));
    out += -exp - 1;
    put(std::string_view(digits, n));
  } else if (n <= static_cast<size_t>(exp) + 1) {
    put(std::string_view(digits, n));
    std::memset(out, '0', static_cast<size_t>(exp) + 1 - n);
    out += static_cast<size_t>(exp) + 1 - n;
  } else {
    put(std::string_view(digits, static_cast<size_t>(exp) + 1));
    *out++ = '.';
    put(std::string_view(digits + exp + 1, n - static_cast<size_t>(exp) - 1));
  }
  return out;
}

}  // namespace

Buffer::~Buffer() {
  std::free(data_);
}

void Writer::grow(size_t n) {
  size_t used = offset();
  if (out_.drain_ && flexible_ == 0 && used >= out_.threshold_) {
    out_.drain_(std::string_view(out_.data_, used));
    out_.drained_ += used;
    p_ = out_.data_;
    if (n <= out_.capacity_) return;
    used = 0;
  }
  size_t capacity = std::max({used + n, 2 * out_.capacity_, kInitialCapacity});
  auto* data = static_cast<char*>(std::realloc(out_.data_, capacity));
  if (data == nullptr) throw std::bad_alloc();
  out_.data_ = data;
  out_.capacity_ = capacity;
  p_ = data + used;
  end_ = data + capacity;
}

void Writer::int32(int32_t v) {
  room(11);
  p_ = std::to_chars(p_, p_ + 11, v).ptr;
}

void Writer::uint32(uint32_t v) {
  room(10);
  p_ = std::to_chars(p_, p_ + 10, v).ptr;
}

// 64-bit integers are strings in JSON: a double cannot hold every value.
template <typename I>
void Writer::quoted(I v) {
  room(22);
  *p_++ = '"';
  p_ = std::to_chars(p_, p_ + 20, v).ptr;
  *p_++ = '"';
}

void Writer::int64(int64_t v) {
  quoted(v);
}

void Writer::uint64(uint64_t v) {
  quoted(v);
}

void Writer::key(int32_t k) {
  int64(k);
}

void Writer::key(uint32_t k) {
  uint64(k);
}

void Writer::float32(float v) {
  room(32);
  p_ = writeFloat(p_, v);
}

void Writer::float64(double v) {
  room(32);
  p_ = writeFloat(p_, v);
}

void Writer::bytes(std::string_view v) {
  std::string encoded = text::base64Encode(v);
  room(encoded.size() + 2);
  *p_++ = '"';
  std::memcpy(p_, encoded.data(), encoded.size());
  p_ += encoded.size();
  *p_++ = '"';
}

}  // namespace corvik::twirp::json
