/*
 * Encodes commands as RESP arrays of bulk strings and decodes replies incrementally from a growing
 * buffer. Bytes enter through feed() or prepare()/commit(), and next() reads from pos_ up to the
 * end of the committed data, returning one complete reply at a time. Partly received arrays are
 * kept on stack_, so their finished elements are not parsed again. A protocol error is recorded in
 * failed_ and returned by every later call until reset().
 */
#include "internal/cache/resp.h"

#include <charconv>
#include <cstring>

namespace corvik::cache::resp {

namespace {

void appendDecimal(std::string& out, size_t n) {
  // A 64-bit size_t has at most 20 decimal digits, so the conversion cannot run out of room.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;
  out.append(digits, end);
}

// A whole line of digits with an optional minus sign; nothing else, no overflow.
std::optional<int64_t> parseInteger(std::string_view text) {
  if (text.empty() || text == "-") return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (text[0] == '+') return std::nullopt;
  return value;
}

}  // namespace

void appendCommand(std::string& out, const std::vector<std::string>& args) {
  out += '*';
  appendDecimal(out, args.size());
  out += "\r\n";
  for (const auto& arg : args) {
    out += '$';
    appendDecimal(out, arg.size());
    out += "\r\n";
    out += arg;
    out += "\r\n";
  }
}

std::string encodeCommand(const std::vector<std::string>& args) {
  std::string out;
  appendCommand(out, args);
  return out;
}

Parser::Parser() {
  buf_.reserve(16 * 1024);
}

void Parser::reset() {
  buf_.clear();
  pos_ = 0;
  spare_ = 0;
  stack_.clear();
  failed_.reset();
}

void Parser::compact() {
  if (pos_ == 0) return;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ >= 4096 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

void Parser::feed(std::string_view data) {
  // Any region reserved by an uncommitted prepare() is dropped first, so new bytes follow the
  // committed ones.
  commit(0);
  compact();
  buf_.append(data);
}

char* Parser::prepare(size_t n) {
  commit(0);
  compact();
  size_t used = buf_.size();
  buf_.resize(used + n);
  spare_ = n;
  return buf_.data() + used;
}

void Parser::commit(size_t n) {
  if (n > spare_) n = spare_;
  // Only the written part of the reserved region is kept: after prepare(100), commit(40) shrinks
  // buf_ by 60.
  buf_.resize(buf_.size() - spare_ + n);
  spare_ = 0;
}

Failure Parser::malformed(std::string what) {
  failed_ = Error("redis protocol error: " + what, ErrorCode::kInternal);
  return fail(*failed_);
}

Result<std::optional<Reply>> Parser::next() {
  if (failed_) return fail(*failed_);
  const size_t end = buf_.size() - spare_;
  const std::string_view all(buf_.data(), end);
  for (;;) {
    if (pos_ >= end) return std::optional<Reply>();
    size_t nl = all.find('\n', pos_);
    if (nl == std::string_view::npos) {
      // Without a newline, a partial line longer than kMaxLineLength fails now rather than being
      // buffered without bound.
      if (end - pos_ > kMaxLineLength) return malformed("line too long");
      return std::optional<Reply>();
    }
    if (nl == pos_ || all[nl - 1] != '\r') return malformed("line not ended by CRLF");
    if (nl - pos_ > kMaxLineLength) return malformed("line too long");
    const char type = all[pos_];
    const std::string_view line = all.substr(pos_ + 1, nl - 1 - (pos_ + 1));
    const size_t afterLine = nl + 1;

    Reply r;
    switch (type) {
      case '+':
      case '-':
        r.type = type == '+' ? Reply::Type::kStatus : Reply::Type::kError;
        r.str.assign(line);
        pos_ = afterLine;
        break;
      case ':': {
        auto v = parseInteger(line);
        if (!v) return malformed("bad integer");
        r.type = Reply::Type::kInteger;
        r.integer = *v;
        pos_ = afterLine;
        break;
      }
      case '$': {
        auto len = parseInteger(line);
        if (!len || *len < -1 || *len > kMaxBulkLength) return malformed("bad bulk length");
        if (*len == -1) {
          r.type = Reply::Type::kNil;
          pos_ = afterLine;
          break;
        }
        const size_t n = static_cast<size_t>(*len);
        // pos_ is left at the length line, so the header is parsed again once the rest of the body
        // has arrived.
        if (end - afterLine < n + 2) return std::optional<Reply>();  // body not all here yet
        if (all[afterLine + n] != '\r' || all[afterLine + n + 1] != '\n') {
          return malformed("bulk string not ended by CRLF");
        }
        r.type = Reply::Type::kBulk;
        r.str.assign(all.substr(afterLine, n));
        pos_ = afterLine + n + 2;
        break;
      }
      case '*': {
        auto count = parseInteger(line);
        if (!count || *count < -1 || *count > kMaxArrayLength) return malformed("bad array length");
        pos_ = afterLine;
        if (*count == -1) {
          r.type = Reply::Type::kNil;
          break;
        }
        r.type = Reply::Type::kArray;
        if (*count == 0) break;
        if (stack_.size() >= kMaxDepth) return malformed("arrays nested too deeply");
        // The count comes from the peer: grow the list as elements arrive, not from the count.
        r.elements.reserve(static_cast<size_t>(std::min<int64_t>(*count, 1024)));
        // The array's header is consumed and its frame kept, so the elements that follow are
        // attached to it across calls.
        stack_.push_back(Frame{std::move(r), *count});
        continue;
      }
      default:
        return malformed("unknown reply type byte " +
                         std::to_string(static_cast<unsigned char>(type)));
    }

    // A complete element: fill the open arrays from the innermost out.
    bool complete = true;
    // For the lines *2, :1, *1, +OK: :1 leaves the outer frame one short, and +OK fills the inner
    // frame. That frame becomes r and fills the outer one, so the outer array is returned.
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      top.array.elements.push_back(std::move(r));
      if (--top.remaining > 0) {
        complete = false;
        break;
      }
      r = std::move(top.array);
      stack_.pop_back();
    }
    if (complete) return std::optional<Reply>(std::move(r));
  }
}

}  // namespace corvik::cache::resp
