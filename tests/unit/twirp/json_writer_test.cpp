// The generated JSON writers against the reflection encoder they replaced (json_reference.h): the
// same bytes for hand-picked messages of every field kind, for random messages of the test
// schema, and for random answers of every method of both RPC packages, written through the route
// rows the server uses.

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "json_reference.h"
#include "twirp/json_writer.h"
#include "twirptest.json.h"
#include "v2/image_service.twirp.h"
#include "v2/instance_type_service.twirp.h"
#include "v2/login_service.twirp.h"
#include "v2/system_service.twirp.h"
#include "v2/tag_service.twirp.h"
#include "v_internal/alert_service.twirp.h"
#include "v_internal/build_info_service.twirp.h"
#include "v_internal/config_service.twirp.h"
#include "v_internal/image_service.twirp.h"
#include "v_internal/instance_type_service.twirp.h"
#include "v_internal/login_service.twirp.h"
#include "v_internal/logs_service.twirp.h"
#include "v_internal/system_service.twirp.h"
#include "v_internal/tags_service.twirp.h"
#include "v_internal/update_service.twirp.h"
#include "v_internal/user_service.twirp.h"

namespace corvik::twirp::json {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using twirptest::Everything;
using twirptest::Item;

// Texts that take each path of the escaper: plain runs shorter and longer than one 16-byte block,
// with the character to escape at the start, inside a block, across a block's end and last;
// controls; non-ASCII; U+2028/U+2029; and bytes that are not UTF-8.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> t = {
        "",
        "a",
        "plain",
        "exactly sixteen!",
        "a text of more than sixteen bytes, without escapes",
        "quote \" and backslash \\",
        "\"",
        "\\",
        std::string("nul \0 inside", 12),
        "\n\r\t\b\f\x01\x1f\x7f",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        "line\xe2\x80\xa8sep\xe2\x80\xa9para",
        "bad \xff byte",
        "cut \xe2\x82",
        "\xc0\xaf overlong",
        "\xed\xa0\x80 surrogate",
        "<html> & </html>",
    };
    for (size_t len : {1, 3, 4, 7, 8, 15, 16, 17, 31, 32, 33})
      for (size_t at : {size_t{0}, len / 2, len - 1}) {
        for (const char* special : {"\"", "\n", "\xc3\xa9", "\xff"}) {
          std::string s(len, 'x');
          s.replace(at, 1, special);
          t.push_back(s);
        }
      }
    return t;
  }();
  return all;
}

// Sets `f` (or adds to it, when repeated) to a random value of its kind, special values included.
void setRandom(Message& m, const FieldDescriptor* f, std::mt19937_64& rng, int depth);

template <typename T>
T pick(std::mt19937_64& rng, std::initializer_list<T> values) {
  return *(values.begin() + rng() % values.size());
}

void fillRandom(Message& m, std::mt19937_64& rng, int depth) {
  const auto* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (rng() % 3 == 0) continue;  // left at its default
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !f->is_map() && depth >= 3) continue;
    int count = f->is_repeated() ? static_cast<int>(rng() % 4) : 1;
    for (int j = 0; j < count; ++j) setRandom(m, f, rng, depth);
  }
}

void setRandom(Message& m, const FieldDescriptor* f, std::mt19937_64& rng, int depth) {
  const Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  using L32 = std::numeric_limits<int32_t>;
  using L64 = std::numeric_limits<int64_t>;
  using LF = std::numeric_limits<float>;
  using LD = std::numeric_limits<double>;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      auto v =
          pick<int32_t>(rng, {0, 1, -1, 42, L32::min(), L32::max(), static_cast<int32_t>(rng())});
      rep ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      auto v = pick<uint32_t>(rng, {0u, 1u, 4294967295u, static_cast<uint32_t>(rng())});
      rep ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      auto v = pick<int64_t>(rng, {0, -1, L64::min(), L64::max(), static_cast<int64_t>(rng())});
      rep ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      auto v = pick<uint64_t>(rng, {0u, 1u, ~uint64_t{0}, rng()});
      rep ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      float v = pick<float>(rng, {0.f, -0.f, 0.1f, 1e-7f, 1e21f, 123456.7f, LF::max(),
                                  LF::denorm_min(), LF::quiet_NaN(), LF::infinity(),
                                  -LF::infinity(), static_cast<float>(rng() % 100000) / 7.f});
      rep ? r->AddFloat(&m, f, v) : r->SetFloat(&m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double v = pick<double>(
          rng, {0., -0., 0.1, 1e-300, 1e300, LD::max(), LD::denorm_min(), LD::quiet_NaN(),
                -LD::infinity(), static_cast<double>(rng() % 1000000) / 3.});
      rep ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      bool v = rng() % 2;
      rep ? r->AddBool(&m, f, v) : r->SetBool(&m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      const auto* e = f->enum_type();
      // Mostly a known value; sometimes one this build does not know.
      int v = rng() % 5 ? e->value(static_cast<int>(rng() % e->value_count()))->number() : 77;
      rep ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      const auto& all = texts();
      std::string v = all[rng() % all.size()];
      rep ? r->AddString(&m, f, v) : r->SetString(&m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      Message* sub = rep ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
      if (f->is_map()) {
        // A few keys only, so that some repeat: the later entry wins.
        const FieldDescriptor* key = f->message_type()->map_key();
        const Reflection* er = sub->GetReflection();
        switch (key->cpp_type()) {
          case FieldDescriptor::CPPTYPE_STRING:
            er->SetString(sub, key, pick<std::string>(rng, {"", "b", "a", "\xc3\xa9", "\"k\""}));
            break;
          case FieldDescriptor::CPPTYPE_INT64:
            er->SetInt64(sub, key, pick<int64_t>(rng, {-2, 10, 9, 0, L64::min()}));
            break;
          default: setRandom(*sub, key, rng, depth + 1); break;
        }
        if (rng() % 4) setRandom(*sub, f->message_type()->map_value(), rng, depth + 1);
      } else {
        fillRandom(*sub, rng, depth + 1);
      }
      break;
    }
  }
}

TEST(JsonWriter, MatchesTheReflectionEncoderOnEveryKind) {
  std::vector<Everything> cases(8);
  // [0]: all defaults. [1]: every singular kind set, the oneof's message member.
  Everything& s = cases[1];
  s.set_later("z");
  s.set_first_declared("caf\xc3\xa9 \"x\"\n");
  s.set_int32_value(-2147483647 - 1);
  s.set_int64_value(std::numeric_limits<int64_t>::min());
  s.set_uint32_value(4294967295u);
  s.set_uint64_value(~uint64_t{0});
  s.set_sint32_value(-7);
  s.set_sint64_value(-9007199254740993);
  s.set_fixed32_value(7);
  s.set_fixed64_value(8);
  s.set_sfixed32_value(-9);
  s.set_sfixed64_value(-10);
  s.set_float_value(1.5e-5f);
  s.set_double_value(1e21);
  s.set_bool_value(true);
  s.set_bytes_value(std::string("\x00\xff\x10\x80", 4));
  s.set_color(twirptest::GREEN);
  s.mutable_item()->set_name("n");
  s.set_maybe("");
  s.mutable_choice_item()->set_size(3);
  s.set_accesstoken("t");
  s.mutable_child()->mutable_child()->set_color(static_cast<twirptest::Color>(9));
  // [2]: lists and maps, an unknown enum number among known ones, floats in both notations.
  Everything& l = cases[2];
  for (const auto& t : texts()) l.add_texts(t);
  l.add_numbers(0);
  l.add_numbers(-1);
  l.add_items()->set_name("a");
  l.add_items();
  (*l.mutable_counts())["b"] = 2;
  (*l.mutable_counts())["a"] = -1;
  (*l.mutable_counts())[""] = 0;
  (*l.mutable_counts())["\xc3\xa9"] = 3;
  (*l.mutable_items_by_id())[10].set_name("ten");
  (*l.mutable_items_by_id())[-2];
  (*l.mutable_items_by_id())[9];
  for (float f : {0.f, -0.f, 1e-45f, 3.4028235e38f, std::numeric_limits<float>::quiet_NaN(),
                  std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()})
    l.add_floats(f);
  l.add_colors(twirptest::RED);
  l.add_colors(static_cast<twirptest::Color>(7));
  l.add_colors(twirptest::COLOR_UNSET);
  // [3]: the oneof's text member; [4]: a message in a list in a map in a child.
  cases[3].set_choice_text("");
  (*cases[4].mutable_child()->mutable_items_by_id())[1].set_name("\x01");
  // [5]..: double values around the notation switches.
  cases[5].set_double_value(1e-7);
  cases[6].set_double_value(999999999999999999999.0);
  cases[7].set_double_value(-0.000001);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(marshal(cases[i]), referenceMarshal(cases[i]));
  }
  EXPECT_EQ(marshal(Item()), referenceMarshal(Item()));

  // Messages that open with a oneof: set or not, and with or without a field after it.
  std::vector<twirptest::Pick> picks(4);
  picks[1].set_text("t");
  picks[2].mutable_item()->set_size(1);
  picks[2].set_after(5);
  picks[3].set_flag(false);
  for (const auto& p : picks) EXPECT_EQ(marshal(p), referenceMarshal(p)) << p.ShortDebugString();
  EXPECT_EQ(marshal(picks[0]), R"({"after":0})");
  twirptest::OnlyPick only;
  EXPECT_EQ(marshal(only), "{}");
  only.set_one("x");
  EXPECT_EQ(marshal(only), R"({"one":"x"})");

  // Appends after what the buffer holds, across its growth.
  Buffer out;
  std::string want;
  while (want.size() < 100000) {
    marshal(cases[2], out);
    want += referenceMarshal(cases[2]);
  }
  EXPECT_EQ(out.view(), want);
}

TEST(JsonWriter, MatchesTheReflectionEncoderOnRandomMessages) {
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 2000; ++i) {
    Everything m;
    fillRandom(m, rng, 0);
    std::string want = referenceMarshal(m);
    ASSERT_EQ(marshal(m), want) << "message " << i << ": " << m.ShortDebugString();
    twirptest::Pick p;
    fillRandom(p, rng, 0);
    ASSERT_EQ(marshal(p), referenceMarshal(p)) << p.ShortDebugString();
  }
}

// A buffer with a drain gives the same text in pieces: cut wherever the threshold is reached
// outside flexible messages (Pick's oneofs), never inside one, whose opening is patched at its end.
TEST(JsonWriter, ADrainedBufferGivesTheSameTextInPieces) {
  std::mt19937_64 rng(1215);
  for (size_t threshold : {size_t{1}, size_t{7}, size_t{300}, size_t{1} << 20}) {
    SCOPED_TRACE(threshold);
    std::string pieces;
    int drains = 0;
    Buffer out(threshold, [&](std::string_view piece) {
      EXPECT_GE(piece.size(), threshold);
      pieces.append(piece);
      ++drains;
    });
    std::string want;
    for (int i = 0; i < 300; ++i) {
      Everything m;
      fillRandom(m, rng, 0);
      twirptest::Pick p;
      fillRandom(p, rng, 0);
      marshal(m, out);
      marshal(p, out);
      want += referenceMarshal(m) + referenceMarshal(p);
    }
    EXPECT_EQ(pieces + std::string(out.view()), want);
    EXPECT_EQ(out.drained(), pieces.size());
    if (threshold < want.size() / 4) {
      EXPECT_GT(drains, 1);
      EXPECT_LT(out.view().size(), want.size() / 2);
    } else {
      EXPECT_EQ(drains, 0);
    }
  }
}

// Random answers of every method of the services, written by the rows' encoders.
template <typename Service>
void checkRows(const std::vector<Route<Service>>& rows, std::mt19937_64& rng) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.responseType->full_name());
    const Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(row.responseType);
    ASSERT_NE(prototype, nullptr);
    for (int i = 0; i < 50; ++i) {
      std::unique_ptr<Message> m(prototype->New());
      if (i) fillRandom(*m, rng, 0);
      Buffer out;
      row.encodeJson(*m, out);
      ASSERT_EQ(out.view(), referenceMarshal(*m)) << m->ShortDebugString();
    }
  }
}

TEST(JsonWriter, EveryAnswerOfBothPackagesMatches) {
  std::mt19937_64 rng(7);
  namespace v2 = rpc::v2;
  namespace vi = rpc::v_internal;
  checkRows(v2::imageServiceRoutes(), rng);
  checkRows(v2::instanceTypeServiceRoutes(), rng);
  checkRows(v2::loginServiceRoutes(), rng);
  checkRows(v2::systemServiceRoutes(), rng);
  checkRows(v2::tagServiceRoutes(), rng);
  checkRows(vi::alertServiceRoutes(), rng);
  checkRows(vi::buildInfoServiceRoutes(), rng);
  checkRows(vi::configServiceRoutes(), rng);
  checkRows(vi::imageServiceRoutes(), rng);
  checkRows(vi::instanceTypeServiceRoutes(), rng);
  checkRows(vi::loginServiceRoutes(), rng);
  checkRows(vi::logsServiceRoutes(), rng);
  checkRows(vi::systemServiceRoutes(), rng);
  checkRows(vi::tagsServiceRoutes(), rng);
  checkRows(vi::updateServiceRoutes(), rng);
  checkRows(vi::userServiceRoutes(), rng);
}

}  // namespace
}  // namespace corvik::twirp::json
