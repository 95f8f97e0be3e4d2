// Wire and JSON behaviour of the API messages that clients depend on: field order, zero values,
// present-but-empty sub-messages, negative int32 values, unknown fields, and a filled message of
// every method of every service surviving both encodings.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include "_proto/api_files.h"
#include "v2/instance_type_service.pb.h"
#include "v2/login_service.pb.h"
#include "v2/system_service.pb.h"
#include "v_internal/instance_type_service.pb.h"
#include "v_internal/login_service.pb.h"
#include "v_internal/system_service.pb.h"
#include "v_internal/tags_service.pb.h"
#include "v_internal/update_service.pb.h"

namespace {

namespace pb = google::protobuf;
namespace v2 = ai::brisel::corvik::v2;
namespace in = api::brisel::corvik::internal;
using pb::util::MessageDifferencer;

// Builds a byte string from integer values. Values above 127 keep their low eight bits when
// converted to char, which is all the wire comparisons need.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// A failed serialization is recorded, but whatever was written is still returned, so the caller's
// comparison shows the bytes.
std::string serialize(const pb::Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

// New() on the generated prototype gives a fresh instance of the compiled class with default
// values. The caller owns it through the unique_ptr.
std::unique_ptr<pb::Message> newMessage(const pb::Descriptor* d) {
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
  return std::unique_ptr<pb::Message>(prototype->New());
}

// Every field set to a value that is not its zero value and differs from field to field; int32
// values are negative so that sign extension is exercised everywhere; lists get two entries.
void fill(pb::Message& m, int depth = 0) {
  const pb::Reflection* r = m.GetReflection();
  const pb::Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    const int n = f->number();
    // Repeated fields get two entries, so a list of more than one element is encoded and parsed.
    const int times = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < times; ++k) {
      // The field name makes each value distinct per field and k makes list entries distinct. The
      // non-ASCII bytes, the quote and the backslash exercise JSON escaping and UTF-8 checking.
      const std::string text = f->name() + "-" + std::to_string(k) + "-\xc3\xbc\"\\";
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_STRING:
          f->is_repeated() ? r->AddString(&m, f, text) : r->SetString(&m, f, text);
          break;
        // For field 3 this gives -3000, and with k = 1 it gives -3001.
        case pb::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&m, f, -1000 * n - k); break;
        case pb::FieldDescriptor::CPPTYPE_INT64: r->SetInt64(&m, f, -62135596800LL + n); break;
        case pb::FieldDescriptor::CPPTYPE_FLOAT:
          // n + 0.25 is exactly representable for small field numbers, so the round trips compare
          // equal with no tolerance.
          r->SetFloat(&m, f, static_cast<float>(n) + 0.25f);
          break;
        case pb::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&m, f, true); break;
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
          // The depth cap stops runaway recursion through self-referencing message types. An
          // ASSERT in a void helper returns only from this call, but the failure is still
          // recorded.
          ASSERT_LT(depth, 4) << "unexpectedly deep nesting at " << f->full_name();
          fill(f->is_repeated() ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), depth + 1);
          break;
        default: FAIL() << "type outside the schema's six at " << f->full_name();
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A filled request and response of every method, per service, in both encodings.

class EveryService : public ::testing::TestWithParam<int> {};

// For one service, a filled request and a filled response of each method must survive binary
// parsing unchanged and reserialize byte for byte. Both must then survive JSON output with
// camel-case keys and with schema names.
TEST_P(EveryService, FilledMessagesRoundTripInBothEncodings) {
  const pb::ServiceDescriptor* svc = corvik::proto::apiFiles()[GetParam()]->service(0);
  SCOPED_TRACE(svc->full_name());
  for (int i = 0; i < svc->method_count(); ++i) {
    const pb::MethodDescriptor* method = svc->method(i);
    for (const pb::Descriptor* type : {method->input_type(), method->output_type()}) {
      SCOPED_TRACE(method->name() + " " + type->full_name());
      auto filled = newMessage(type);
      fill(*filled);

      const std::string wire = serialize(*filled);
      auto fromWire = newMessage(type);
      ASSERT_TRUE(fromWire->ParseFromString(wire));
      EXPECT_TRUE(MessageDifferencer::Equals(*filled, *fromWire));
      // The bytes are identical because the parsed copy holds no unknown fields and is written in
      // the same field order as the original.
      EXPECT_EQ(serialize(*fromWire), wire);

      // false prints each field's json_name and true prints the schema name. The parser must
      // accept both.
      for (bool protoNames : {false, true}) {
        pb::util::JsonPrintOptions out;
        out.preserve_proto_field_names = protoNames;
        std::string json;
        ASSERT_TRUE(pb::util::MessageToJsonString(*filled, &json, out).ok());
        auto fromJson = newMessage(type);
        const auto status = pb::util::JsonStringToMessage(json, fromJson.get());
        ASSERT_TRUE(status.ok()) << status.ToString() << "\n" << json;
        std::string diff;
        // A differencer that reports to a string, so a failure shows which field differs and not
        // just that the messages differ.
        MessageDifferencer differ;
        differ.ReportDifferencesToString(&diff);
        EXPECT_TRUE(differ.Compare(*filled, *fromJson)) << diff << "\n" << json;
      }
    }
  }
}

// The package prefix keeps test names distinct when both packages have a service with the same
// name.
std::string serviceName(const ::testing::TestParamInfo<int>& info) {
  const pb::FileDescriptor* f = corvik::proto::apiFiles()[info.param];
  return (f->package() == "ai.brisel.corvik.v2" ? "v2_" : "internal_") + f->service(0)->name();
}

// Range(0, 16) covers indices 0 to 15, the sixteen registered files, one service each.
INSTANTIATE_TEST_SUITE_P(Api, EveryService, ::testing::Range(0, 16), serviceName);

// ---------------------------------------------------------------------------------------------
// Binary encoding.

TEST(WireEncoding, ZeroValuedMessagesEncodeToNothingAndDecodeFromNothing) {
  // Every message of both packages, 168 in all, must encode to zero bytes by default. proto3 omits
  // zero scalars and unset sub-messages, and both the empty wire form and "{}" must parse.
  int seen = 0;
  for (const pb::FileDescriptor* file : corvik::proto::apiFiles()) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      auto m = newMessage(file->message_type(i));
      EXPECT_EQ(serialize(*m), "") << m->GetTypeName();
      EXPECT_TRUE(m->ParseFromString("")) << m->GetTypeName();
      EXPECT_TRUE(pb::util::JsonStringToMessage("{}", m.get()).ok()) << m->GetTypeName();
      ++seen;
    }
  }
  EXPECT_EQ(seen, 168);
  v2::GetCUConsumptionInfoRequest req;
  EXPECT_EQ(req.ByteSizeLong(), 0u);
}

TEST(WireEncoding, CreateSystemRequestWritesNameBeforeImageId) {
  v2::CreateSystemRequest req;
  req.set_name("ab");
  req.set_image_id("xyz");
  // Each key byte is the field number times 8 plus the wire type. 0x0a is field 1 length-delimited
  // (1*8+2) and 0x12 is field 2 (2*8+2), so name precedes image_id.
  EXPECT_EQ(serialize(req), bytes({0x0a, 2, 'a', 'b', 0x12, 3, 'x', 'y', 'z'}));
  v2::CreateSystemRequest back;
  ASSERT_TRUE(back.ParseFromString(serialize(req)));
  EXPECT_TRUE(MessageDifferencer::Equals(req, back));

  v2::CreateSystemRequest onlyName;
  onlyName.set_name("ab");
  // The unset image_id is an empty string and writes nothing at all.
  EXPECT_EQ(serialize(onlyName), bytes({0x0a, 2, 'a', 'b'}));
}

TEST(WireEncoding, PresentEmptySubMessageIsWrittenAbsentOneIsNot) {
  v2::StopSystemResponse accepted;
  accepted.mutable_error();  // accepted: the error is there, with both texts empty
  // Field 1 with length 0: a set but empty sub-message is written, unlike an empty scalar.
  EXPECT_EQ(serialize(accepted), bytes({0x0a, 0x00}));

  v2::StopSystemResponse absent;
  EXPECT_EQ(serialize(absent), "");
  EXPECT_EQ(absent.error().message(), "");  // reading through an absent message is safe
  EXPECT_FALSE(absent.has_error());

  v2::StopSystemResponse decoded;
  ASSERT_TRUE(decoded.ParseFromString(bytes({0x0a, 0x00})));
  EXPECT_TRUE(decoded.has_error());

  in::ForceDestroySystemResponse forced;
  forced.mutable_error();
  EXPECT_EQ(serialize(forced), bytes({0x0a, 0x00}));

  in::LoginResponse refused;
  refused.mutable_user();
  refused.set_error("Invalid credentials");
  // Only the first two bytes are checked, because the error text follows the present, empty user
  // entry.
  EXPECT_EQ(serialize(refused).substr(0, 2), bytes({0x0a, 0x00}));
  v2::LoginResponse refusedV2;
  refusedV2.mutable_user();
  EXPECT_EQ(serialize(refusedV2), bytes({0x0a, 0x00}));

  // In JSON the present error is an object, the absent one is left out.
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(accepted, &json).ok());
  EXPECT_EQ(json, R"({"error":{}})");
  json.clear();
  pb::util::JsonPrintOptions zeros;
  // Printing primitive fields shows the zero-valued texts inside the present error. The absent
  // error is still not printed when it is serialized later.
  zeros.always_print_primitive_fields = true;
  ASSERT_TRUE(pb::util::MessageToJsonString(accepted, &json, zeros).ok());
  EXPECT_EQ(json, R"({"error":{"type":"","message":""}})");
  json.clear();
  ASSERT_TRUE(pb::util::MessageToJsonString(absent, &json).ok());
  EXPECT_EQ(json, "{}");
}

// Negative int32 values are sign-extended to 64 bits before varint encoding, so each takes ten
// bytes after the key. 299 is 2*128 + 43, giving 43|0x80 = 0xab and then 0x02.
TEST(WireEncoding, NegativeInt32TakesTenBytesAndComesBack) {
  struct Case {
    int32_t value;
    std::string wire;  // key 0x18 (field 3, varint) and the value
  } cases[] = {
      {-1000, bytes({0x18, 0x98, 0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {-1, bytes({0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {INT32_MIN, bytes({0x18, 0x80, 0x80, 0x80, 0x80, 0xf8, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {299, bytes({0x18, 0xab, 0x02})},
  };
  for (const Case& c : cases) {
    v2::System sys;
    sys.set_status(c.value);
    EXPECT_EQ(serialize(sys), c.wire) << c.value;
    v2::System back;
    ASSERT_TRUE(back.ParseFromString(c.wire));
    EXPECT_EQ(back.status(), c.value);
  }
  // The same for a value that no enumeration knows: it is an int32, not a closed set.
  in::System unknown;
  ASSERT_TRUE(unknown.ParseFromString(
      bytes({0x18, 0xf9, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})));
  EXPECT_EQ(unknown.status(), -7);
}

TEST(WireEncoding, UnknownFieldsAreKeptAfterTheDeclaredOnesUntilDiscarded) {
  // A label (number 2, which the update request does not have) between id and input type.
  const std::string received = bytes({0x0a, 1, 'i', 0x12, 3, 'l', 'b', 'l', 0x1a, 1, 't'});
  in::UpdateTagRequest req;
  ASSERT_TRUE(req.ParseFromString(received));
  EXPECT_EQ(req.id(), "i");
  EXPECT_EQ(req.input_type(), "t");
  // The parser keeps the unknown field, but serialization writes declared fields first and unknown
  // ones after them. The order therefore changes from id, label, type to id, type, label.
  EXPECT_EQ(serialize(req), bytes({0x0a, 1, 'i', 0x1a, 1, 't', 0x12, 3, 'l', 'b', 'l'}));
  req.DiscardUnknownFields();
  EXPECT_EQ(serialize(req), bytes({0x0a, 1, 'i', 0x1a, 1, 't'}));

  // An entry under number 1, which the scale form leaves out, goes back after number 2.
  in::GetScaleFormDataResponse form;
  ASSERT_TRUE(form.ParseFromString(bytes({0x0a, 0x01, 'x', 0x12, 0x03, 0x0a, 0x01, 'm'})));
  ASSERT_EQ(form.system_types_size(), 1);
  EXPECT_EQ(form.system_types(0).text(), "m");
  EXPECT_EQ(serialize(form), bytes({0x12, 0x03, 0x0a, 0x01, 'm', 0x0a, 0x01, 'x'}));

  // A declared number with the wrong wire type is held as unknown too.
  in::UpdateTagRequest wrongType;
  // 0x08 is field 1 with the varint wire type, but id is a string. The value is therefore stored
  // as unknown and written back unchanged.
  ASSERT_TRUE(wrongType.ParseFromString(bytes({0x08, 0x05})));
  EXPECT_EQ(wrongType.id(), "");
  EXPECT_EQ(serialize(wrongType), bytes({0x08, 0x05}));

  // Discarding reaches nested messages and list entries.
  v2::SystemDetailsResponse details;
  ASSERT_TRUE(details.ParseFromString(bytes({0x0a, 0x03, 0xf8, 0x06, 0x01,      // system{99: 1}
                                             0x12, 0x03, 0xf8, 0x06, 0x02})));  // models[{99: 2}]
  // Ten bytes before discarding, because each nested entry still carries its unknown field.
  EXPECT_EQ(details.ByteSizeLong(), 10u);
  details.DiscardUnknownFields();
  // After discarding, each nested entry is still present but empty, so only its key and a zero
  // length remain.
  EXPECT_EQ(serialize(details), bytes({0x0a, 0x00, 0x12, 0x00}));
}

// The parser appends each occurrence of a repeated field to the same list, whatever other fields
// appear between them.
TEST(WireEncoding, RepeatedEntriesInSeparateRunsFormOneList) {
  // models "a", a tag value, models "b": one list a, b.
  const std::string wire = bytes({0x12, 0x03, 0x0a, 0x01, 'a',    // models
                                  0x1a, 0x03, 0x0a, 0x01, 't',    // tags
                                  0x12, 0x03, 0x0a, 0x01, 'b'});  // models
  v2::SystemDetailsResponse details;
  ASSERT_TRUE(details.ParseFromString(wire));
  ASSERT_EQ(details.models_size(), 2);
  EXPECT_EQ(details.models(0).id(), "a");
  EXPECT_EQ(details.models(1).id(), "b");
  EXPECT_EQ(details.tags_size(), 1);
}

TEST(WireEncoding, NamesakeMessagesOfTheTwoPackagesNumberTheirFieldsDifferently) {
  v2::InstanceType pubType;
  pubType.set_compute_units(4);
  in::InstanceType inType;
  inType.set_compute_units(4);
  // 0x38 is 7*8+0 and 0x40 is 8*8+0. The same name in the two packages therefore writes different
  // keys for the same value.
  EXPECT_EQ(serialize(pubType), bytes({0x38, 4}));  // field 7
  EXPECT_EQ(serialize(inType), bytes({0x40, 4}));   // field 8

  v2::ZULModel pubModel;
  pubModel.set_description("d");
  in::ZULModel inModel;
  inModel.set_description("d");
  // 0x22 is 4*8+2 and 0x32 is 6*8+2.
  EXPECT_EQ(serialize(pubModel), bytes({0x22, 1, 'd'}));  // field 4
  EXPECT_EQ(serialize(inModel), bytes({0x32, 1, 'd'}));   // field 6
}

TEST(WireEncoding, MalformedInputFails) {
  v2::System sys;
  // Each malformed input must make ParseFromString return false.
  EXPECT_FALSE(sys.ParseFromString(bytes({0x12, 0x05, 'a'})));  // length past the end
  EXPECT_FALSE(sys.ParseFromString(bytes({0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0x01})));  // varint of eleven bytes
  EXPECT_FALSE(sys.ParseFromString(bytes({0x0f})));              // wire type 7 does not exist
  // proto3 string fields are checked for valid UTF-8 when parsed.
  EXPECT_FALSE(sys.ParseFromString(bytes({0x12, 0x01, 0xff})));  // name is not UTF-8
}

// ---------------------------------------------------------------------------------------------
// JSON mapping, as protobuf's own printer and parser apply it.

TEST(JsonEncoding, EitherFieldNameIsAccepted) {
  // The parser accepts both the json_name and the schema name for each field.
  v2::CreateSystemRequest camel, snake;
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"diskSizeGb":512,"imageId":"i"})", &camel).ok());
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"disk_size_gb":512,"image_id":"i"})", &snake).ok());
  EXPECT_EQ(camel.disk_size_gb(), 512);
  EXPECT_TRUE(MessageDifferencer::Equals(camel, snake));

  in::LoginWithAzureADRequest azure;
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"accessToken":"tok"})", &azure).ok());
  // The accessor is protoc's lowercase form of the schema name "accessToken".
  EXPECT_EQ(azure.accesstoken(), "tok");
  in::LoginWithAzureADRequest wrongKey;
  // This field has no snake-case name, so "access_token" is an unknown key. It is rejected unless
  // unknown fields are ignored, and then it is dropped, which leaves the field empty.
  EXPECT_FALSE(pb::util::JsonStringToMessage(R"({"access_token":"tok"})", &wrongKey).ok());
  pb::util::JsonParseOptions lenient;
  lenient.ignore_unknown_fields = true;
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"access_token":"tok"})", &wrongKey, lenient).ok());
  EXPECT_EQ(wrongKey.accesstoken(), "");

  in::CreateUpdatePlanRequest plan;
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"updateJSON":"{}"})", &plan).ok());
  EXPECT_EQ(plan.updatejson(), "{}");
}

TEST(JsonEncoding, Int64IsWrittenAsTextAndReadFromTextOrNumber) {
  v2::System sys;
  sys.set_idle_timeout(-62135596800);  // the zero time of a system without idle stop
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(sys, &json).ok());
  // The proto3 JSON mapping prints 64-bit integers as strings.
  EXPECT_EQ(json, R"({"idleTimeout":"-62135596800"})");

  v2::System fromNumber, fromText;
  // When parsing, the quoted and unquoted forms are both accepted, under either field name.
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"idleTimeout":-62135596800})", &fromNumber).ok());
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"idle_timeout":"-62135596800"})", &fromText).ok());
  EXPECT_EQ(fromNumber.idle_timeout(), -62135596800);
  EXPECT_EQ(fromText.idle_timeout(), -62135596800);
}

TEST(JsonEncoding, ModelStatusTravelsAsFloat) {
  in::ZULModel model;
  model.set_status(-1.0f);
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(model, &json).ok());
  // A float with no fractional part prints without a decimal point, and parsing -1 gives back
  // exactly -1.0f.
  EXPECT_EQ(json, R"({"status":-1})");
  in::ZULModel back;
  ASSERT_TRUE(pb::util::JsonStringToMessage(json, &back).ok());
  EXPECT_EQ(back.status(), -1.0f);
}

}  // namespace
