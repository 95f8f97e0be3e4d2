// protoc-gen-corvik on the schema files it must name with care, and on those it must refuse.

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/utils/exec.h"
#include "shapes.twirp.h"
#include "tests/support/test_env.h"

namespace corvik::gentest::rpc {
namespace {

using Inner = ::corvik::gentest::Outer_Inner;
using Item = ::corvik::twirptest::Item;

// Only Find and Nested are overridden. The test expects a call to Count, which this class does not
// implement, to be answered with 501.
class Shapes final : public ShapeService {
 public:
  // The reply shows size as the string "3", as proto3 JSON prints 64-bit integers.
  twirp::Result<Item> Find(const twirp::Context&, const Lookup& req) override {
    Item item;
    item.set_name(req.name());
    item.set_size(3);
    return item;
  }
  twirp::Result<Inner> Nested(const twirp::Context&, const Inner& req) override {
    Inner out;
    out.set_text(req.text() + "!");
    return out;
  }
};

// Builds a JSON POST on the path /twirp/<package>.<Service>/<Method> and serves it in-process into
// a buffered response. It returns "status body", so one string comparison checks both.
std::string post(const twirp::TwirpServer& server, const std::string& method, std::string body) {
  http::Request req;
  req.method = "POST";
  req.path = "/twirp/corvik.gentest.ShapeService/" + method;
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(body);
  http::BufferedResponse w;
  server.serveHTTP(req, w);
  return std::to_string(w.status()) + " " + w.body();
}

TEST(ProtocGenCorvik, ImportedAndNestedTypesAreServed) {
  auto server = newShapeServiceServer(std::make_shared<Shapes>());
  EXPECT_EQ(post(*server, "Find", R"({"name":"disk"})"), R"(200 {"name":"disk","size":"3"})");
  EXPECT_EQ(post(*server, "Nested", R"({"text":"hi"})"), R"(200 {"text":"hi!"})");
  EXPECT_EQ(post(*server, "Count", "{}"),
            R"(501 {"code":"unimplemented","msg":"Count is not implemented"})");
}

// ok comes from the process result. output holds everything protoc printed.
struct ProtocRun {
  bool ok;
  std::string output;
};

// protoc with the plugin on one schema file written under `root`.
ProtocRun generate(const std::filesystem::path& root, const std::string& file,
                   const std::string& schema, const std::string& parameter) {
  // Case file names include subdirectories such as v9/, so the parent must exist before the file
  // is written. The out directory must exist before protoc writes into it.
  std::filesystem::create_directories((root / file).parent_path());
  std::ofstream(root / file) << schema;
  std::filesystem::create_directories(root / "out");
  std::vector<std::string> args = {std::string("--plugin=protoc-gen-corvik=") + CORVIK_PROTOC_GEN,
                                   "--corvik_out=" + (root / "out").string(), "-I", root.string(),
                                   (root / file).string()};
  // The parameter goes in after the plugin and output flags and before -I. Protoc passes it to the
  // plugin as its parameter string.
  if (!parameter.empty()) args.insert(args.begin() + 2, "--corvik_opt=" + parameter);
  std::string output;
  // protoc runs in root with a 60-second limit, and its combined output is captured.
  auto result =
      utils::runCombined(CORVIK_PROTOC, args, root.string(), std::chrono::seconds(60), &output);
  return {result.ok(), output};
}

TEST(ProtocGenCorvik, RefusesWhatItCannotGenerate) {
  const std::string message =
      "syntax = \"proto3\";\npackage corvik.bad;\nmessage M { string a = 1; }\n";
  struct Case {
    std::string file;
    std::string service;
    std::string parameter;
    std::string error;
  };
  // Without a namespace parameter, the namespace is built from corvik::rpc:: plus the schema
  // directory, so a directory named v-9 produces an invalid namespace.
  const Case cases[] = {
      {"v9/stream.proto", "service S { rpc Watch(M) returns (stream M); }", "",
       "corvik.bad.S.Watch: streaming methods cannot be served"},
      {"v9/upload.proto", "service S { rpc Send(stream M) returns (M); }", "",
       "corvik.bad.S.Send: streaming methods cannot be served"},
      {"root.proto", "service S { rpc Get(M) returns (M); }", "",
       "root.proto: a schema file outside a directory needs the parameter namespace="},
      {"v9/ns.proto", "service S { rpc Get(M) returns (M); }", "namespace=corvik::9lives",
       "\"corvik::9lives\" is not a C++ namespace"},
      {"v9/dash.proto", "service S { rpc Get(M) returns (M); }", "namespace=corvik::a-b",
       "\"corvik::a-b\" is not a C++ namespace"},
      {"v-9/dir.proto", "service S { rpc Get(M) returns (M); }", "",
       "\"corvik::rpc::v-9\" is not a C++ namespace"},
      {"v9/param.proto", "service S { rpc Get(M) returns (M); }", "flavour=x",
       "unknown parameter \"flavour\""},
  };
  // Each case runs in its own temporary directory. protoc must fail, its output must contain the
  // expected message, and no v9 output directory may appear.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.parameter);
    corvik::testing::TempDir dir;
    ProtocRun run = generate(dir.path(), c.file, message + c.service + "\n", c.parameter);
    EXPECT_FALSE(run.ok);
    EXPECT_NE(run.output.find(c.error), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out" / "v9")) << "nothing is written";
  }
}

// The header's namespace joins corvik::rpc:: with the schema's directory segments. The header
// includes the .pb.h at the same relative path.
TEST(ProtocGenCorvik, NamespaceFollowsTheSchemaDirectory) {
  corvik::testing::TempDir dir;
  ProtocRun run = generate(dir.path(), "v9/nested/thing.proto",
                           "syntax = \"proto3\";\npackage corvik.ok;\nmessage M {}\nservice S { "
                           "rpc Get(M) returns (M); }\n",
                           "");
  ASSERT_TRUE(run.ok) << run.output;
  std::ifstream header(dir.path() / "out" / "v9" / "nested" / "thing.twirp.h");
  std::stringstream text;
  text << header.rdbuf();
  EXPECT_NE(text.str().find("namespace corvik::rpc::v9::nested {"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("#include \"v9/nested/thing.pb.h\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "out" / "v9" / "nested" / "thing.twirp.cpp"));
}

}  // namespace
}  // namespace corvik::gentest::rpc
