/*
 * Writes any protobuf message as JSON through reflection, as a reference beside the codec under
 * test. referenceMarshal creates one Encoder over an output string. Encoder::message walks the
 * fields in descriptor order, with a per-type plan of precomputed keys and shape flags. Each field
 * goes to the map, list or singular writer, and nested messages recurse back into message. 64-bit
 * integers and every map key are quoted, floats go through appendFloat, enums are written by name
 * where known, and bytes in base64. The plan cache lives only as long as one Encoder, so it lasts
 * a single referenceMarshal call.
 */
#include "json_reference.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "internal/text/base64.h"
#include "internal/text/json_string.h"

namespace corvik::twirp::json {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

void appendString(std::string& out, std::string_view text) {
  text::appendJsonString(out, text);
}

template <typename T>
void appendInteger(std::string& out, T value) {
  // 24 chars cover any 64-bit integer, which is at most 20 digits plus a sign.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// The shortest text that reads back to the same float or double: plain decimal notation, or
// exponent notation below 1e-6 and from 1e21 on ("1e-7", "1e+21").
template <typename T>
void appendFloat(std::string& out, T value) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    return;
  }
  // The shortest digits come from the exponent form ("-1.2345e+20"); plain notation is then laid
  // out from them, padding with zeros rather than printing the binary value's exact expansion.
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back exactly. For
  // example, 123456.7f gives "1.234567e+05".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, res.ptr - buf);
  bool negative = text.front() == '-';
  // The sign is written separately below, so digits and exponent are read from the magnitude's
  // text only.
  if (negative) text.remove_prefix(1);
  size_t e = text.find('e');
  char digits[32];
  size_t n = 0;
  // From the example above, digits becomes "1234567", so n = 7.
  for (char c : text.substr(0, e))
    if (c != '.') digits[n++] = c;
  int exp = 0;
  // A leading '+' is skipped because from_chars does not accept one, while '-' is kept. "e+05"
  // then parses to 5.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);

  if (negative) out.push_back('-');
  T magnitude = std::fabs(value);
  // Zero fails the nonzero test and takes the plain path: "0e+00" has digits "0" and exp 0, so it
  // is written as "0", or "-0" when negative.
  if (magnitude != 0 && (magnitude < T(1e-6) || magnitude >= T(1e21))) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    if (exp >= 0 && exp < 10) out.push_back('0');
    appendInteger(out, exp < 0 ? -exp : exp);
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
  } else if (n <= static_cast<size_t>(exp) + 1) {
    out.append(digits, n);
    out.append(static_cast<size_t>(exp) + 1 - n, '0');
  } else {
    out.append(digits, exp + 1);
    out.push_back('.');
    out.append(digits + exp + 1, n - exp - 1);
  }
}

// ---------------------------------------------------------------------------------------- writing

class Encoder {
 public:
  // Only a reference to out is kept, so the string must outlive the Encoder.
  explicit Encoder(std::string& out) : out_(out) {}

  void message(const Message& m) {
    // plan is a reference into plans_ that must stay valid while nested messages add plans of
    // their own; planOf guarantees this.
    const Plan& plan = planOf(m.GetDescriptor());
    const Reflection* r = m.GetReflection();
    out_.push_back('{');
    bool first = true;
    for (const FieldPlan& p : plan) {
      const FieldDescriptor* f = p.field;
      // Of a oneof only the member that is set is written.
      if (p.inOneof && !r->HasField(m, f)) continue;
      if (first) {
        // Every key carries a leading comma, and for the first field written that comma is
        // skipped.
        out_.append(p.key.data() + 1, p.key.size() - 1);
        first = false;
      } else {
        out_ += p.key;
      }
      if (p.isMap) {
        map(m, r, f);
      } else if (p.isRepeated) {
        int size = r->FieldSize(m, f);
        out_.push_back('[');
        for (int j = 0; j < size; ++j) {
          if (j) out_.push_back(',');
          element(m, r, f, j);
        }
        out_.push_back(']');
      } else {
        singular(m, r, f);
      }
    }
    out_.push_back('}');
  }

 private:
  void singular(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    // Unset fields with presence, such as message fields and proto3 optional fields, are written
    // as null. Fields without presence write their default.
    if (f->has_presence() && !r->HasField(m, f)) {
      out_ += "null";
      return;
    }
    value(m, r, f);
  }

  // A singular field's value, also when it is not set (a map value, say).
  void value(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: appendInteger(out_, r->GetInt32(m, f)); break;
      case FieldDescriptor::CPPTYPE_UINT32: appendInteger(out_, r->GetUInt32(m, f)); break;
      case FieldDescriptor::CPPTYPE_INT64: quoted(r->GetInt64(m, f)); break;
      case FieldDescriptor::CPPTYPE_UINT64: quoted(r->GetUInt64(m, f)); break;
      case FieldDescriptor::CPPTYPE_FLOAT: appendFloat(out_, r->GetFloat(m, f)); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: appendFloat(out_, r->GetDouble(m, f)); break;
      case FieldDescriptor::CPPTYPE_BOOL: out_ += r->GetBool(m, f) ? "true" : "false"; break;
      case FieldDescriptor::CPPTYPE_ENUM: enumValue(f, r->GetEnumValue(m, f)); break;
      // scratch_ gives GetStringReference somewhere to copy into when it cannot return a
      // reference.
      case FieldDescriptor::CPPTYPE_STRING: text(f, r->GetStringReference(m, f, &scratch_)); break;
      case FieldDescriptor::CPPTYPE_MESSAGE: message(r->GetMessage(m, f)); break;
    }
  }

  void element(const Message& m, const Reflection* r, const FieldDescriptor* f, int i) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: appendInteger(out_, r->GetRepeatedInt32(m, f, i)); break;
      case FieldDescriptor::CPPTYPE_UINT32:
        appendInteger(out_, r->GetRepeatedUInt32(m, f, i));
        break;
      case FieldDescriptor::CPPTYPE_INT64: quoted(r->GetRepeatedInt64(m, f, i)); break;
      case FieldDescriptor::CPPTYPE_UINT64: quoted(r->GetRepeatedUInt64(m, f, i)); break;
      case FieldDescriptor::CPPTYPE_FLOAT: appendFloat(out_, r->GetRepeatedFloat(m, f, i)); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: appendFloat(out_, r->GetRepeatedDouble(m, f, i)); break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += r->GetRepeatedBool(m, f, i) ? "true" : "false";
        break;
      case FieldDescriptor::CPPTYPE_ENUM: enumValue(f, r->GetRepeatedEnumValue(m, f, i)); break;
      case FieldDescriptor::CPPTYPE_STRING:
        text(f, r->GetRepeatedStringReference(m, f, i, &scratch_));
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE: message(r->GetRepeatedMessage(m, f, i)); break;
    }
  }

  // Map entries sorted by key: numbers by value, texts by bytes, false before true.
  void map(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    int size = r->FieldSize(m, f);
    std::vector<const Message*> entries;
    entries.reserve(size);
    for (int i = 0; i < size; ++i) entries.push_back(&r->GetRepeatedMessage(m, f, i));
    const FieldDescriptor* keyField = f->message_type()->map_key();
    const FieldDescriptor* valueField = f->message_type()->map_value();
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const Message* a, const Message* b) { return keyLess(a, b, keyField); });
    // Later entries with an equal key replace earlier ones, as in the map itself.
    out_.push_back('{');
    bool first = true;
    for (size_t i = 0; i < entries.size(); ++i) {
      // Sorting is stable, so entries with equal keys stay in insertion order. A sorted neighbour
      // that is not greater must be equal, so only the last entry of each equal run is written.
      if (i + 1 < entries.size() && !keyLess(entries[i], entries[i + 1], keyField)) continue;
      if (!first) out_.push_back(',');
      first = false;
      const Message& entry = *entries[i];
      const Reflection* er = entry.GetReflection();
      switch (keyField->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          appendString(out_, er->GetStringReference(entry, keyField, &scratch_));
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          out_ += er->GetBool(entry, keyField) ? "\"true\"" : "\"false\"";
          break;
        case FieldDescriptor::CPPTYPE_INT32: quoted(er->GetInt32(entry, keyField)); break;
        case FieldDescriptor::CPPTYPE_UINT32: quoted(er->GetUInt32(entry, keyField)); break;
        case FieldDescriptor::CPPTYPE_INT64: quoted(er->GetInt64(entry, keyField)); break;
        case FieldDescriptor::CPPTYPE_UINT64: quoted(er->GetUInt64(entry, keyField)); break;
        default: out_ += "\"\""; break;
      }
      out_.push_back(':');
      // Map values go through value and not singular, so an unset message value is written as an
      // object of defaults instead of null.
      value(entry, er, valueField);
    }
    out_.push_back('}');
  }

  static bool keyLess(const Message* a, const Message* b, const FieldDescriptor* keyField) {
    const Reflection* ra = a->GetReflection();
    const Reflection* rb = b->GetReflection();
    switch (keyField->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        return ra->GetInt32(*a, keyField) < rb->GetInt32(*b, keyField);
      case FieldDescriptor::CPPTYPE_UINT32:
        return ra->GetUInt32(*a, keyField) < rb->GetUInt32(*b, keyField);
      case FieldDescriptor::CPPTYPE_INT64:
        return ra->GetInt64(*a, keyField) < rb->GetInt64(*b, keyField);
      case FieldDescriptor::CPPTYPE_UINT64:
        return ra->GetUInt64(*a, keyField) < rb->GetUInt64(*b, keyField);
      case FieldDescriptor::CPPTYPE_BOOL:
        // false sorts before true because bool converts to 0 and 1.
        return ra->GetBool(*a, keyField) < rb->GetBool(*b, keyField);
      default: return ra->GetString(*a, keyField) < rb->GetString(*b, keyField);
    }
  }

  template <typename T>
  void quoted(T value) {
    out_.push_back('"');
    appendInteger(out_, value);
    out_.push_back('"');
  }

  void enumValue(const FieldDescriptor* f, int number) {
    const auto* value = f->enum_type()->FindValueByNumber(number);
    if (value) {
      out_.push_back('"');
      out_ += value->name();
      out_.push_back('"');
    } else {
      // Such a number stays unquoted, as in ["RED",7].
      appendInteger(out_, number);  // a number this build does not know
    }
  }

  void text(const FieldDescriptor* f, const std::string& value) {
    if (f->type() == FieldDescriptor::TYPE_BYTES) {
      out_.push_back('"');
      out_ += corvik::text::base64Encode(value);
      out_.push_back('"');
    } else {
      appendString(out_, value);
    }
  }

  // What writing a message type needs from its descriptor, worked out once per call and type
  // rather than once per message: a long list repeats the same few types thousands of times.
  struct FieldPlan {
    const FieldDescriptor* field;
    // Holds the declared name, never the lowerCamelCase form, with its comma and colon already
    // added.
    std::string key;  // ,"name":
    bool inOneof, isMap, isRepeated;
  };
  using Plan = std::vector<FieldPlan>;

  const Plan& planOf(const Descriptor* d) {
    // Consecutive messages of one type, as in a long repeated field, skip the search entirely.
    if (lastType_ == d) return *lastPlan_;
    auto it =
        std::find_if(plans_.begin(), plans_.end(), [d](const auto& p) { return p.first == d; });
    // Each plan sits behind a unique_ptr, so growing plans_ moves only the pointers. References
    // handed out earlier keep pointing at the same Plan.
    if (it == plans_.end()) {
      Plan plan;
      plan.reserve(static_cast<size_t>(d->field_count()));
      for (int i = 0, n = d->field_count(); i < n; ++i) {
        const FieldDescriptor* f = d->field(i);
        // Identifiers need no escaping.
        plan.push_back(FieldPlan{f,
                                 ",\"" + f->name() + "\":", f->real_containing_oneof() != nullptr,
                                 f->is_map(), f->is_repeated()});
      }
      plans_.emplace_back(d, std::make_unique<Plan>(std::move(plan)));
      it = std::prev(plans_.end());
    }
    lastType_ = d;
    lastPlan_ = it->second.get();
    return *lastPlan_;
  }

  std::string& out_;
  std::string scratch_;
  // The search here is linear; a message normally has only a few distinct nested types.
  std::vector<std::pair<const Descriptor*, std::unique_ptr<Plan>>> plans_;
  const Descriptor* lastType_ = nullptr;
  const Plan* lastPlan_ = nullptr;
};
}  // namespace

std::string referenceMarshal(const Message& message) {
  std::string out;
  // The Encoder is temporary, so no plan is reused across calls.
  Encoder(out).message(message);
  return out;
}

}  // namespace corvik::twirp::json
