// The compiled schema against api_schema.txt, the schema as the interface defines it: every file,
// service, method, message and field, in both directions, so a slip in either fails here.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include "_proto/api_files.h"

namespace {

namespace pb = google::protobuf;

constexpr const char* kPublicPackage = "ai.brisel.corvik.v2";
constexpr const char* kInternalPackage = "api.brisel.corvik.internal";

// One field line of the schema text, read as whitespace-separated words in this order: number,
// name, label, type.
struct FieldSpec {
  int number = 0;
  std::string name;
  std::string label;  // "singular" or "repeated"
  std::string type;   // scalar name or message name within the package
};
// Fields are kept in the order they appear in the text, and the tests compare them index by index
// with declaration order in the compiled file.
struct MessageSpec {
  std::string name;
  std::vector<FieldSpec> fields;
};
struct MethodSpec {
  std::string name, request, response;
};
// Holds one `file` line and every line after it up to the next `file` line. `service` stays empty
// if no service line follows, and a second service line overwrites the first.
struct FileSpec {
  std::string path, package, service;
  std::vector<MethodSpec> methods;
  std::vector<MessageSpec> messages;
};

// Parses the schema text one line at a time. Blank lines and lines whose first word starts with
// '#' are skipped, and a `file` line opens a new FileSpec. Every other line attaches to the latest
// file. A line that fits no form is reported with its path:line position and then skipped, so one
// bad line fails the test without ending the parse.
std::vector<FileSpec> loadSchema() {
  const std::string path = std::string(CORVIK_SOURCE_DIR) + "/tests/unit/proto/api_schema.txt";
  std::ifstream in(path);
  // This is EXPECT rather than ASSERT because the function returns a value. An unopened stream
  // reads no lines and yields an empty list, which the count checks then reject.
  EXPECT_TRUE(in) << "cannot open " << path;
  std::vector<FileSpec> files;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    std::istringstream words(line);
    std::string head;
    // The extraction succeeded, so head has at least one character and head[0] is in range.
    if (!(words >> head) || head[0] == '#') continue;
    const std::string where = path + ":" + std::to_string(lineNo);
    if (head == "file") {
      FileSpec f;
      // Missing words leave the string members empty instead of failing here; the descriptor
      // comparisons later report them.
      words >> f.path >> f.package;
      files.push_back(f);
      continue;
    }
    if (files.empty()) {
      ADD_FAILURE() << where << ": entry before the first file line";
      continue;
    }
    FileSpec& f = files.back();
    if (head == "service") {
      words >> f.service;
    } else if (head == "rpc") {
      MethodSpec m;
      words >> m.name >> m.request >> m.response;
      f.methods.push_back(m);
    } else if (head == "message") {
      MessageSpec m;
      words >> m.name;
      f.messages.push_back(m);
    } else if (!f.messages.empty() && std::isdigit(static_cast<unsigned char>(head[0]))) {
      FieldSpec fs;
      // head starts with a digit, so std::stoi reads at least one digit. It throws out_of_range
      // for a number above INT_MAX.
      fs.number = std::stoi(head);
      words >> fs.name >> fs.label >> fs.type;
      f.messages.back().fields.push_back(fs);
    } else {
      ADD_FAILURE() << where << ": cannot read \"" << line << "\"";
    }
  }
  return files;
}

// The generated pool holds the descriptors of the generated .proto files compiled into the test
// binary, so lookups see what was linked in.
const pb::DescriptorPool* pool() {
  return pb::DescriptorPool::generated_pool();
}

// The schema is parsed once, on first use, through a function-local static shared by every test.
// Parse failures are therefore recorded in whichever test calls schema() first.
const std::vector<FileSpec>& schema() {
  static const std::vector<FileSpec> s = loadSchema();
  return s;
}

// Message-typed fields compare by short name, because the schema text names message types within
// their package. Scalars use protobuf's lowercase type name.
std::string typeName(const pb::FieldDescriptor* f) {
  if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) return f->message_type()->name();
  return f->type_name();  // "string", "int32", "int64", "float", "bool", ...
}

// protoc's JSON name: underscores dropped, the character after one upper-cased.
std::string lowerCamel(const std::string& name) {
  std::string out;
  // For example, "user_pool_web_client_id" becomes "userPoolWebClientId". A name without
  // underscores, such as "updateJSON", passes through unchanged, and a digit after an underscore
  // is kept as it is.
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

TEST(ApiSchema, PackageTotalsMatchTheInterface) {
  struct Totals {
    int files = 0, services = 0, methods = 0, messages = 0;
  };
  // operator[] creates an entry for any package seen. A misspelled package therefore makes the map
  // size 3, and the ASSERT stops the test before the per-package checks.
  std::map<std::string, Totals> totals;
  for (const FileSpec& f : schema()) {
    Totals& t = totals[f.package];
    ++t.files;
    t.services += f.service.empty() ? 0 : 1;
    t.methods += static_cast<int>(f.methods.size());
    t.messages += static_cast<int>(f.messages.size());
  }
  ASSERT_EQ(totals.size(), 2u);
  // The public counts plus the internal counts give 16 files and 168 messages, the figures other
  // tests expect.
  EXPECT_EQ(totals[kPublicPackage].files, 5);
  EXPECT_EQ(totals[kPublicPackage].services, 5);
  EXPECT_EQ(totals[kPublicPackage].methods, 23);
  EXPECT_EQ(totals[kPublicPackage].messages, 56);
  EXPECT_EQ(totals[kInternalPackage].files, 11);
  EXPECT_EQ(totals[kInternalPackage].services, 11);
  EXPECT_EQ(totals[kInternalPackage].methods, 46);
  EXPECT_EQ(totals[kInternalPackage].messages, 112);
}

// apiFiles() must list the files in the same order as the schema text. The pointer comparison also
// requires the registered descriptor to be the very object that the generated pool resolves by
// path.
TEST(ApiSchema, RegisteredFilesAreTheSixteenSchemaFiles) {
  const auto files = corvik::proto::apiFiles();
  ASSERT_EQ(files.size(), schema().size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i]->name(), schema()[i].path);
    EXPECT_EQ(pool()->FindFileByName(schema()[i].path), files[i]);
  }
}

TEST(ApiSchema, FilesDeclareOnlyWhatTheInterfaceAllows) {
  for (const pb::FileDescriptor* file : corvik::proto::apiFiles()) {
    SCOPED_TRACE(file->name());
    // The copy to FileDescriptorProto exposes option presence, default values and nested
    // declaration counts directly.
    pb::FileDescriptorProto proto;
    file->CopyTo(&proto);
    EXPECT_EQ(proto.syntax(), "proto3");
    EXPECT_EQ(proto.dependency_size(), 0);
    EXPECT_EQ(proto.enum_type_size(), 0);
    EXPECT_EQ(proto.extension_size(), 0);
    EXPECT_FALSE(proto.has_options());
    EXPECT_EQ(proto.service_size(), 1);
    for (const auto& msg : proto.message_type()) {
      SCOPED_TRACE(msg.name());
      // Having no nested types also rules out map fields, because their entry messages are nested
      // types. That is why the label check later needs only "repeated" and "singular".
      EXPECT_EQ(msg.nested_type_size(), 0);
      EXPECT_EQ(msg.enum_type_size(), 0);
      EXPECT_EQ(msg.oneof_decl_size(), 0);
      EXPECT_EQ(msg.extension_size(), 0);
      EXPECT_FALSE(msg.has_options());
      for (const auto& field : msg.field()) {
        EXPECT_FALSE(field.has_options()) << field.name();
        EXPECT_FALSE(field.has_default_value()) << field.name();
        // proto3 optional would give a scalar field explicit presence. Without it, zero-valued
        // scalars are omitted on the wire, which the encoding tests rely on.
        EXPECT_FALSE(field.proto3_optional()) << field.name();
      }
    }
    for (const auto& method : proto.service(0).method()) {
      EXPECT_FALSE(method.client_streaming()) << method.name();
      EXPECT_FALSE(method.server_streaming()) << method.name();
      EXPECT_FALSE(method.has_options()) << method.name();
    }
  }
}

// Methods are compared by index, so reordering methods in either the proto or the text fails even
// when the sets are equal.
TEST(ApiSchema, ServicesHaveTheirMethodsInOrder) {
  for (const FileSpec& wantFile : schema()) {
    SCOPED_TRACE(wantFile.path);
    const pb::FileDescriptor* file = pool()->FindFileByName(wantFile.path);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->service_count(), 1);
    const pb::ServiceDescriptor* svc = file->service(0);
    EXPECT_EQ(svc->name(), wantFile.service);
    EXPECT_EQ(svc->full_name(), wantFile.package + "." + wantFile.service);
    // This is an ASSERT so that the index loop never reads past wantFile.methods.
    ASSERT_EQ(svc->method_count(), static_cast<int>(wantFile.methods.size()));
    for (int i = 0; i < svc->method_count(); ++i) {
      const pb::MethodDescriptor* m = svc->method(i);
      const MethodSpec& want = wantFile.methods[i];
      EXPECT_EQ(m->name(), want.name) << "method #" << i;
      // Request and response are messages of the service's own package.
      EXPECT_EQ(m->input_type()->full_name(), wantFile.package + "." + want.request) << want.name;
      EXPECT_EQ(m->output_type()->full_name(), wantFile.package + "." + want.response) << want.name;
    }
  }
}

TEST(ApiSchema, MessagesHaveTheirFieldsInDeclarationOrder) {
  for (const FileSpec& wantFile : schema()) {
    SCOPED_TRACE(wantFile.path);
    const pb::FileDescriptor* file = pool()->FindFileByName(wantFile.path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), wantFile.package);
    // Messages are compared by position, like methods. The ASSERT here and the one on field_count
    // keep the indexed lookups into the spec in range.
    ASSERT_EQ(file->message_type_count(), static_cast<int>(wantFile.messages.size()));
    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Descriptor* msg = file->message_type(i);
      const MessageSpec& want = wantFile.messages[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(msg->name(), want.name) << "message index " << i;
      EXPECT_EQ(msg->full_name(), wantFile.package + "." + want.name);
      ASSERT_EQ(msg->field_count(), static_cast<int>(want.fields.size()));
      for (int j = 0; j < msg->field_count(); ++j) {
        const pb::FieldDescriptor* f = msg->field(j);
        const FieldSpec& wf = want.fields[j];
        EXPECT_EQ(f->name(), wf.name) << "field #" << j;
        EXPECT_EQ(f->number(), wf.number) << wf.name;
        EXPECT_EQ(f->is_repeated() ? "repeated" : "singular", wf.label) << wf.name;
        EXPECT_EQ(typeName(f), wf.type) << wf.name;
        if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
          // Never the namesake of the other package.
          EXPECT_EQ(f->message_type()->file()->package(), wantFile.package) << wf.name;
        }
        // This fails for any field given an explicit json_name, because lowerCamel mirrors only
        // protoc's default derivation. Fields already in lower camel case have no underscores and
        // match themselves.
        EXPECT_EQ(f->json_name(), lowerCamel(f->name())) << wf.name;
      }
    }
  }
}

// Each message is found by full name. The test then checks which file holds it, its position
// within that file, and that the generated factory returns a prototype of exactly that type.
TEST(ApiSchema, EveryMessageIsRegisteredUnderItsFullName) {
  pb::MessageFactory* factory = pb::MessageFactory::generated_factory();
  int count = 0;
  for (const FileSpec& wantFile : schema()) {
    for (size_t i = 0; i < wantFile.messages.size(); ++i) {
      const std::string full = wantFile.package + "." + wantFile.messages[i].name;
      const pb::Descriptor* d = pool()->FindMessageTypeByName(full);
      ASSERT_NE(d, nullptr) << full;
      EXPECT_EQ(d->file()->name(), wantFile.path) << full;
      EXPECT_EQ(d->index(), static_cast<int>(i)) << full;
      const pb::Message* prototype = factory->GetPrototype(d);
      ASSERT_NE(prototype, nullptr) << full;
      EXPECT_EQ(prototype->GetDescriptor(), d) << full;
      ++count;
    }
  }
  // 56 public plus 112 internal messages.
  EXPECT_EQ(count, 168);
}

// The JSON names that the browser client relies on, including the two fields whose schema names
// are already lower camel case.
TEST(ApiSchema, JsonNamesOfTheUnusualFields) {
  // The expected JSON names are written out literally rather than derived with lowerCamel, so an
  // error in that helper cannot hide a wrong name here.
  struct Case {
    const char* message;
    const char* field;
    const char* json;
  } cases[] = {
      {"ai.brisel.corvik.v2.CreateSystemRequest", "disk_size_gb", "diskSizeGb"},
      {"ai.brisel.corvik.v2.SystemsListResponse", "brisel_3_available", "brisel3Available"},
      {"ai.brisel.corvik.v2.System", "id", "id"},
      {"api.brisel.corvik.internal.LoginWithAzureADRequest", "accessToken", "accessToken"},
      {"api.brisel.corvik.internal.CreateUpdatePlanRequest", "updateJSON", "updateJSON"},
      {"api.brisel.corvik.internal.GetAwsCognitoAuthConfigResponse", "user_pool_web_client_id",
       "userPoolWebClientId"},
  };
  for (const Case& c : cases) {
    const pb::Descriptor* d = pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr) << c.message;
    const pb::FieldDescriptor* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.message << "." << c.field;
    EXPECT_EQ(f->json_name(), c.json);
  }
  const pb::Descriptor* azure =
      pool()->FindMessageTypeByName("api.brisel.corvik.internal.LoginWithAzureADRequest");
  // The schema name is already camel case, so no field with the snake spelling may exist.
  EXPECT_EQ(azure->FindFieldByName("access_token"), nullptr);
}

}  // namespace
