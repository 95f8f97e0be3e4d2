/*
 * Tests the Twirp server against a mocked three-method echo service. Each test builds an
 * http::Request, runs it through serveHTTP into a buffered, failing or real socket writer, and
 * checks the status, the Content-Type and the exact body bytes. The ServerTest fixture shares one
 * StrictMock implementation with the server it builds, so any operation call a test did not expect
 * fails that test. Tests that need hooks rebuild server_ around the same implementation. The last
 * tests cover the route-table check that makeServer runs, the gzipped service descriptor, and the
 * quote helper used in error messages.
 */
#include "twirp/server.h"

#include <future>
#include <regex>
#include <stdexcept>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "internal/corvik_server/server_options.h"
#include "tests/support/raw_client.h"
#include "tests/support/wait.h"
#include "tests/unit/corvik_server/served.h"
#include "twirp/json_codec.h"
#include "twirp/quote.h"
#include "twirp/transport.h"
#include "twirptest.json.h"

namespace corvik::twirp {
namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::StrictMock;
using twirptest::Everything;
using twirptest::Item;
using twirptest::ListRequest;
using twirptest::ListResponse;

// The operations the route rows bind to. List and ListStorage have the same request and response
// types, so only the route name picks between them.
class EchoService {
 public:
  virtual ~EchoService() = default;
  virtual Result<Everything> Echo(const Context& ctx, const Everything& req) = 0;
  virtual Result<ListResponse> List(const Context& ctx, const ListRequest& req) = 0;
  virtual Result<ListResponse> ListStorage(const Context& ctx, const ListRequest& req) = 0;
};

// Mocked with override so the server, which holds an EchoService pointer, reaches these
// expectations through the virtual calls.
class MockEchoService : public EchoService {
 public:
  MOCK_METHOD(Result<Everything>, Echo, (const Context&, const Everything&), (override));
  MOCK_METHOD(Result<ListResponse>, List, (const Context&, const ListRequest&), (override));
  MOCK_METHOD(Result<ListResponse>, ListStorage, (const Context&, const ListRequest&), (override));
};

// An action giving `value` (converted to the operation's result) on every call.
template <typename T>
auto respond(T value) {
  // Captures `value` by copy and ignores all arguments, so the same copy is returned on each call.
  // The conversion to Result happens at the return, so one helper serves both messages and Errors.
  return Invoke([value](auto&&...) { return value; });
}

constexpr std::string_view kService = "corvik.twirptest.EchoService";
// Equals "/twirp/" + kService + "/". DescriptorVersionAndPrefix checks that the server reports
// exactly this prefix.
constexpr std::string_view kPrefix = "/twirp/corvik.twirptest.EchoService/";

// One row per method of the service descriptor. checkRoutes, run by makeServer, rejects duplicate,
// missing, unknown or mistyped rows (see RouteTable below).
std::vector<Route<EchoService>> echoRoutes() {
  return {
      route("Echo", &EchoService::Echo),
      route("List", &EchoService::List),
      route("ListStorage", &EchoService::ListStorage),
  };
}

struct Answer {
  int status;
  std::string contentType;
  std::string body;
};

class ServerTest : public ::testing::Test {
 protected:
  // Sets caller id "caller" in the request context before serving, so tests can see what reaches
  // the operation. With withContentType false the header is left out entirely, which differs from
  // sending an empty value.
  Answer call(std::string_view path, std::string body,
              std::string_view contentType = "application/json", std::string_view method = "POST",
              bool withContentType = true) {
    http::Request req;
    req.method = std::string(method);
    req.path = std::string(path);
    if (withContentType) req.headers.set("Content-Type", contentType);
    req.body = std::move(body);
    req.context.setCaller(request::Caller{.id = "caller"});
    http::BufferedResponse w;
    server_->serveHTTP(req, w);
    // Copied after serving, so tests can read what the server recorded in the context, such as
    // statusCode().
    lastContext_ = req.context;
    return {w.status(), w.headers().get("Content-Type"), w.body()};
  }

  // Serves anew with hooks that note each error as "<code>: <message>" in errors_.
  void noteErrors() {
    // A fresh hooks object with only `error` set. Every other hook stays empty.
    auto hooks = std::make_shared<ServerHooks>();
    hooks->error = [this](Context&, const Error& err) {
      errors_.push_back(err.code() + ": " + err.msg());
    };
    // Replaces the default server. impl_ is reused, so expectations set before or after this still
    // apply.
    server_ = makeServer<EchoService>(kService, impl_, echoRoutes(), hooks);
  }

  // Declared before server_ on purpose: members initialise in declaration order, so server_'s
  // initializer receives an already constructed impl_.
  std::shared_ptr<StrictMock<MockEchoService>> impl_ =
      std::make_shared<StrictMock<MockEchoService>>();
  TwirpServerPtr server_ = makeServer<EchoService>(kService, impl_, echoRoutes());
  Context lastContext_;
  std::vector<std::string> errors_;
};

TEST_F(ServerTest, JsonCallReachesItsOperationAndAnswersInJson) {
  // The checks run inside the operation, because the Context is only valid during the call.
  EXPECT_CALL(*impl_, List(_, _)).WillOnce(Invoke([](const Context& ctx, const ListRequest& req) {
    // The caller put in front of the transport and the transport's own values are all there.
    EXPECT_EQ(ctx.caller().value_or(request::Caller{}).id, "caller");
    EXPECT_EQ(ctx.methodName(), "List");
    EXPECT_EQ(ctx.serviceName(), "EchoService");
    EXPECT_EQ(ctx.packageName(), "corvik.twirptest");
    EXPECT_NE(ctx.responseWriter(), nullptr);
    EXPECT_EQ(req.cloud(), "aws");
    ListResponse resp;
    resp.add_items()->set_name("a");
    resp.set_total(1);
    return resp;
  }));
  // The delimiter "j" lets the raw string hold quotes and parentheses unescaped.
  Answer a = call(std::string(kPrefix) + "List", R"j({"cloud":"aws"})j");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/json");
  // 64-bit integers come out as quoted strings, and the zero-valued size is still written, so
  // default fields are not dropped.
  EXPECT_EQ(a.body, R"j({"items":[{"name":"a","size":"0"}],"total":"1"})j");
  // The recorded status is a string, not an int.
  EXPECT_EQ(lastContext_.statusCode(), "200");
}

TEST_F(ServerTest, ProtobufCallAnswersInProtobufAndEmptyBodyIsDefaults) {
  EXPECT_CALL(*impl_, ListStorage(_, _))
      .WillOnce(Invoke([](const Context&, const ListRequest& req) {
        // An empty protobuf body decodes to a message with every field at its default. Contrast
        // the JSON case in UndecodableBodiesAreInternalErrors, where an empty body is an error.
        EXPECT_EQ(req.ByteSizeLong(), 0u);
        ListResponse resp;
        resp.set_total(5);
        return resp;
      }));
  Answer a = call(std::string(kPrefix) + "ListStorage", "", "application/protobuf");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/protobuf");
  ListResponse resp;
  ASSERT_TRUE(resp.ParseFromString(a.body));
  EXPECT_EQ(resp.total(), 5);
}

TEST_F(ServerTest, ContentTypeVariantsThatSelectAnEncoding) {
  // Four matching types, four calls. StrictMock fails the test if any variant is routed elsewhere
  // or not at all.
  EXPECT_CALL(*impl_, List(_, _)).Times(4).WillRepeatedly(respond(ListResponse()));
  for (std::string_view type : {"Application/JSON; charset=utf-8", "  application/json  ",
                                "APPLICATION/PROTOBUF", "application/protobuf;proto=x"}) {
    // Case, surrounding spaces and parameters after ';' are ignored, so a simple substring test is
    // enough to tell which encoding the answer should use.
    bool json =
        type.find("JSON") != std::string_view::npos || type.find("json") != std::string_view::npos;
    // JSON calls get "{}" because an empty JSON body fails to decode. Protobuf calls may stay
    // empty.
    Answer a = call(std::string(kPrefix) + "List", json ? "{}" : "", type);
    EXPECT_EQ(a.status, 200) << type;
    EXPECT_EQ(a.contentType, json ? "application/json" : "application/protobuf") << type;
  }
}

// Requests that reach no method: the answer, byte for byte.
TEST_F(ServerTest, BadRoutesAnswerByteForByte) {
  struct Case {
    std::string_view method;
    std::string path;
    std::string_view contentType;  // "-" for none
    std::string body;
  };
  std::string list = std::string(kPrefix) + "List";
  const Case cases[] = {
      {"GET", list, "application/json",
       R"j({"code":"bad_route","msg":"unsupported method \"GET\" (only POST is allowed)","meta":{"twirp_invalid_route":"GET /twirp/corvik.twirptest.EchoService/List"}})j"},
      {"post", list, "application/json",
       R"j({"code":"bad_route","msg":"unsupported method \"post\" (only POST is allowed)","meta":{"twirp_invalid_route":"post /twirp/corvik.twirptest.EchoService/List"}})j"},
      // The method is checked before the path.
      {"GET", std::string(kPrefix) + "Nope", "application/json",
       R"j({"code":"bad_route","msg":"unsupported method \"GET\" (only POST is allowed)","meta":{"twirp_invalid_route":"GET /twirp/corvik.twirptest.EchoService/Nope"}})j"},
      {"POST", list + "/", "application/json",
       R"j({"code":"bad_route","msg":"no handler for path \"/twirp/corvik.twirptest.EchoService/List/\"","meta":{"twirp_invalid_route":"POST /twirp/corvik.twirptest.EchoService/List/"}})j"},
      {"POST", std::string(kPrefix) + "list", "application/json",
       R"j({"code":"bad_route","msg":"no handler for path \"/twirp/corvik.twirptest.EchoService/list\"","meta":{"twirp_invalid_route":"POST /twirp/corvik.twirptest.EchoService/list"}})j"},
      {"POST", std::string(kPrefix) + "ListStor", "application/json",
       R"j({"code":"bad_route","msg":"no handler for path \"/twirp/corvik.twirptest.EchoService/ListStor\"","meta":{"twirp_invalid_route":"POST /twirp/corvik.twirptest.EchoService/ListStor"}})j"},
      {"POST", std::string(kPrefix), "application/json",
       R"j({"code":"bad_route","msg":"no handler for path \"/twirp/corvik.twirptest.EchoService/\"","meta":{"twirp_invalid_route":"POST /twirp/corvik.twirptest.EchoService/"}})j"},
      {"POST", std::string(kPrefix) + "Get", "application/json",
       R"j({"code":"bad_route","msg":"no handler for path \"/twirp/corvik.twirptest.EchoService/Get\"","meta":{"twirp_invalid_route":"POST /twirp/corvik.twirptest.EchoService/Get"}})j"},
      {"POST", "/twirp/corvik.twirptest.OtherService/List", "application/json",
       R"j({"code":"bad_route","msg":"no handler for path \"/twirp/corvik.twirptest.OtherService/List\"","meta":{"twirp_invalid_route":"POST /twirp/corvik.twirptest.OtherService/List"}})j"},
      {"POST", std::string(kPrefix) + "L\"i\nst\xff", "application/json",
       "{\"code\":\"bad_route\",\"msg\":\"no handler for path "
       "\\\"/twirp/corvik.twirptest.EchoService/L\\\\\\\"i\\\\nst\\\\xff\\\"\","
       "\"meta\":{\"twirp_invalid_route\":\"POST "
       "/twirp/corvik.twirptest.EchoService/L\\\"i\\nst\\ufffd\"}}"},
      {"POST", list, "application/x-protobuf",
       R"j({"code":"bad_route","msg":"unexpected Content-Type: \"application/x-protobuf\"","meta":{"twirp_invalid_route":"POST /twirp/corvik.twirptest.EchoService/List"}})j"},
      {"POST", list, "text/json; charset=utf-8",
       R"j({"code":"bad_route","msg":"unexpected Content-Type: \"text/json; charset=utf-8\"","meta":{"twirp_invalid_route":"POST /twirp/corvik.twirptest.EchoService/List"}})j"},
      {"POST", list, "-",
       R"j({"code":"bad_route","msg":"unexpected Content-Type: \"\"","meta":{"twirp_invalid_route":"POST /twirp/corvik.twirptest.EchoService/List"}})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + std::string(c.contentType));
    // Every case sends "{}". A contentType of "-" turns into withContentType false, which the
    // message shows as an empty quoted type.
    Answer a = call(c.path, "{}", c.contentType, c.method, c.contentType != "-");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.body, c.body);
    // All of these end before routing, yet the status is still recorded in the context.
    EXPECT_EQ(lastContext_.statusCode(), "404");
  }
}

TEST_F(ServerTest, UndecodableBodiesAreInternalErrors) {
  std::string list = std::string(kPrefix) + "List";
  // An empty JSON body is reported as EOF rather than taken as defaults.
  Answer empty = call(list, "");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(
      empty.body,
      R"j({"code":"internal","msg":"failed to parse request json: EOF","meta":{"cause":"wrappedError"}})j");
  Answer bad = call(list, R"j({"cloud":5})j");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(
      bad.body,
      R"j({"code":"internal","msg":"failed to parse request json: cannot unmarshal number into field )j"
      R"j(corvik.twirptest.ListRequest.cloud of type string","meta":{"cause":"wrappedError"}})j");
  // Error answers are always JSON, even when the request was protobuf.
  Answer proto = call(list, "\xff\xff\xff", "application/protobuf");
  EXPECT_EQ(proto.status, 500);
  EXPECT_EQ(proto.contentType, "application/json");
  EXPECT_EQ(
      proto.body,
      R"j({"code":"internal","msg":"failed to parse request proto: proto: cannot parse invalid wire-format data",)j"
      R"j("meta":{"cause":"wrappedError"}})j");
}

// PostgreSQL text cannot hold NUL: such a request is refused before any operation runs, in either
// encoding, wherever the text sits in the message.
TEST_F(ServerTest, TextWithNulIsRefusedNamingTheField) {
  using namespace std::string_literals;
  // The s suffix makes a std::string of all three bytes. A plain literal passed as const char*
  // would stop at the NUL.
  const std::string nul = "x\0y"s;
  struct Case {
    std::function<void(Everything&)> fill;
    std::string field;
  } cases[] = {
      {[&](Everything& m) { m.set_first_declared(nul); }, "first_declared"},
      {[&](Everything& m) {
         // The literal is split so the NUL escape ends before "123". Written as one literal, the
         // octal escape would swallow the next digits.
         m.set_later(
             "\0"
             "123"s);
       },
       "later"},
      {[&](Everything& m) {
         m.add_texts("ok");
         // The field path names the index of the bad element, here texts[1].
         m.add_texts(nul);
       },
       "texts[1]"},
      {[&](Everything& m) {
         m.add_items();
         // The first, default item holds no text and passes; the path points to the second.
         m.add_items()->set_name(nul);
       },
       "items[1].name"},
      {[&](Everything& m) { m.mutable_child()->mutable_item()->set_name(nul); }, "child.item.name"},
      {[&](Everything& m) { (*m.mutable_counts())[nul] = 1; }, "counts.key"},
      {[&](Everything& m) { (*m.mutable_items_by_id())[7].set_name(nul); },
       "items_by_id.value.name"},
      {[&](Everything& m) { m.set_maybe(nul); }, "maybe"},
      {[&](Everything& m) { m.set_choice_text(nul); }, "choice_text"},
  };
  std::string echo = std::string(kPrefix) + "Echo";
  for (const auto& c : cases) {
    Everything m;
    c.fill(m);
    // Both encodings must give this same body. The field path appears twice, in msg and in meta's
    // argument.
    std::string want = R"j({"code":"invalid_argument","msg":")j" + c.field +
                       R"j( must not contain a NUL character","meta":{"argument":")j" + c.field +
                       R"j("}})j";
    Answer json = call(echo, json::marshal(m));
    EXPECT_EQ(json.status, 400) << c.field;
    EXPECT_EQ(json.body, want);
    Answer proto = call(echo, m.SerializeAsString(), "application/protobuf");
    EXPECT_EQ(proto.status, 400) << c.field;
    EXPECT_EQ(proto.body, want);
  }
  // The escape as a client writes it.
  Answer literal = call(echo, R"j({"later":"\u0000123"})j");
  EXPECT_EQ(literal.status, 400);

  // Bytes may hold any byte; text with other control characters is text.
  EXPECT_CALL(*impl_, Echo(_, _)).Times(2).WillRepeatedly(respond(Everything()));
  Everything fine;
  // A NUL is allowed in a bytes field; only text fields are checked.
  fine.set_bytes_value(nul);
  fine.set_first_declared("tab\there");
  EXPECT_EQ(call(echo, json::marshal(fine)).status, 200);
  EXPECT_EQ(call(echo, fine.SerializeAsString(), "application/protobuf").status, 200);
}

TEST_F(ServerTest, OperationErrorsAreWrittenWithTheirStatus) {
  struct Case {
    Error err;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {newError(kFailedPrecondition, "Unauthorized"), 412,
       R"j({"code":"failed_precondition","msg":"Unauthorized"})j"},
      {newError(kResourceExhausted, "slow down"), 403,
       R"j({"code":"resource_exhausted","msg":"slow down"})j"},
      {newError(kCanceled, "gone"), 408, R"j({"code":"canceled","msg":"gone"})j"},
      {newError(kNotFound, "x").withMeta("b", "2").withMeta("a", "1"), 404,
       R"j({"code":"not_found","msg":"x","meta":{"a":"1","b":"2"}})j"},
      {Error(corvik::Error("insert did not return 1 row as expected")), 500,
       R"j({"code":"internal","msg":"insert did not return 1 row as expected","meta":{"cause":"error"}})j"},
      {newError(kInternal, "bad \xff byte"), 500,
       R"j({"code":"internal","msg":"bad \ufffd byte"})j"},
  };
  for (const auto& c : cases) {
    for (std::string_view type : {"application/json", "application/protobuf"}) {
      // One expectation per pass of the inner loop, each consumed by the single call that follows.
      EXPECT_CALL(*impl_, List(_, _)).WillOnce(respond(c.err));
      Answer a = call(std::string(kPrefix) + "List", type == "application/json" ? "{}" : "", type);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.contentType, "application/json");  // also for protobuf calls
      EXPECT_EQ(a.body, c.body);
    }
  }
  // A plain failure returned by a service converts on the way.
  EXPECT_CALL(*impl_, List(_, _))
      .WillOnce(respond(corvik::Error("no rows", corvik::ErrorCode::kNoRows)));
  // The plain error's code becomes the cause ("noRows"), and the code becomes internal.
  EXPECT_EQ(call(std::string(kPrefix) + "List", "{}").body,
            R"j({"code":"internal","msg":"no rows","meta":{"cause":"noRows"}})j");
}

TEST_F(ServerTest, LongMessagesAreCutAndNilResponsesRefused) {
  // One character over the limit: the answer keeps the first 1000000 and drops the rest.
  EXPECT_CALL(*impl_, Echo(_, _)).WillOnce(respond(internalError(std::string(1000001, 'x'))));
  Answer big = call(std::string(kPrefix) + "Echo", "{}");
  EXPECT_EQ(big.body, R"j({"code":"internal","msg":")j" + std::string(1000000, 'x') + "\"}");

  EXPECT_CALL(*impl_, ListStorage(_, _)).WillOnce(Invoke([](auto&&...) {
    // A default-constructed Result holds neither a response nor an error, which the server refuses
    // with the message below.
    return Result<ListResponse>();
  }));
  Answer nil = call(std::string(kPrefix) + "ListStorage", "{}");
  EXPECT_EQ(nil.status, 500);
  EXPECT_EQ(
      nil.body,
      R"j({"code":"internal","msg":"received a nil *ListResponse and nil error while calling ListStorage. )j"
      R"j(nil responses are not supported"})j");
}

TEST_F(ServerTest, FaultInOperationIsAnsweredThenThrownOnAndServerStaysUsable) {
  EXPECT_CALL(*impl_, List(_, _))
      .WillOnce(Invoke([](const Context&, const ListRequest&) -> Result<ListResponse> {
        throw std::runtime_error("nil pointer");
      }))
      .WillOnce(respond(ListResponse()));
  // Built by hand instead of through call(), so that `w` still exists after the exception and can
  // be inspected.
  http::Request req;
  req.method = "POST";
  req.path = std::string(kPrefix) + "List";
  req.headers.set("Content-Type", "application/json");
  req.body = "{}";
  http::BufferedResponse w;
  // The server writes the 500 answer first and then rethrows the exception.
  EXPECT_THROW(server_->serveHTTP(req, w), std::runtime_error);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), R"j({"code":"internal","msg":"Internal service panic"})j");

  // The second WillOnce answers, showing that the throw left the server usable.
  EXPECT_EQ(call(std::string(kPrefix) + "List", "{}").status, 200);
}

TEST_F(ServerTest, HooksRunAtTheirPointsAndCanEndTheRequest) {
  std::vector<std::string> seen;
  auto hooks = std::make_shared<ServerHooks>();
  // Returning nullopt lets the request go on; an Error ends it.
  hooks->requestReceived = [&](Context& ctx) -> std::optional<Error> {
    seen.push_back("received " + ctx.serviceName());
    // Overrides the caller that call() put in the request.
    ctx.setCaller(request::Caller{.id = "set by hook"});
    return std::nullopt;
  };
  hooks->requestRouted = [&](Context& ctx) -> std::optional<Error> {
    seen.push_back("routed " + ctx.methodName());
    // Refusing here means the operation never runs; Echo has no expectation, so StrictMock would
    // catch a call.
    if (ctx.methodName() == "Echo") return newError(kPermissionDenied, "no");
    return std::nullopt;
  };
  hooks->responsePrepared = [&](Context&) { seen.push_back("prepared"); };
  hooks->responseSent = [&](const Context& ctx) { seen.push_back("sent " + ctx.statusCode()); };
  hooks->error = [&](Context& ctx, const Error& err) {
    seen.push_back("error " + err.code() + " " + ctx.statusCode());
  };
  server_ = makeServer<EchoService>(kService, impl_, echoRoutes(), hooks);

  EXPECT_CALL(*impl_, List(_, _)).WillOnce(Invoke([](const Context& ctx, const ListRequest&) {
    EXPECT_EQ(ctx.caller().value_or(request::Caller{}).id, "set by hook");
    return ListResponse();
  }));
  EXPECT_EQ(call(std::string(kPrefix) + "List", "{}").status, 200);
  // On success the error hook never runs, and "prepared" comes before "sent".
  EXPECT_EQ(seen, (std::vector<std::string>{"received EchoService", "routed List", "prepared",
                                            "sent 200"}));

  seen.clear();
  Answer denied = call(std::string(kPrefix) + "Echo", "{}");
  EXPECT_EQ(denied.status, 403);
  // On a refused request responsePrepared is skipped. The status is already set when the error
  // hook runs.
  EXPECT_EQ(seen, (std::vector<std::string>{"received EchoService", "routed Echo",
                                            "error permission_denied 403", "sent 403"}));

  seen.clear();
  // The server holds this same hooks object, so replacing a member takes effect without rebuilding
  // the server.
  hooks->requestReceived = [&](Context&) -> std::optional<Error> {
    return newError(kUnauthenticated, "who?");
  };
  // GET alone would be a bad_route. The received hook runs first and ends the request, so no
  // routed entry appears.
  Answer refused = call(std::string(kPrefix) + "List", "{}", "application/json", "GET");
  EXPECT_EQ(refused.status, 401);  // before the method check
  EXPECT_EQ(seen, (std::vector<std::string>{"error unauthenticated 401", "sent 401"}));
}

// A writer whose connection failed while the body was written.
// Takes the first `accepted` writes, then fails every write as a closed connection does.
class FailingWriter final : public http::ResponseWriter {
 public:
  // With the default of 0 the very first write throws.
  explicit FailingWriter(int accepted = 0) : accepted_(accepted) {}
  http::Headers& header() override { return headers_; }
  void writeHeader(int status) override { status_ = status; }
  void write(std::string_view data) override {
    // Only accepted writes are counted, so once writes_ reaches accepted_, every later write
    // throws.
    if (writes_ == accepted_) throw std::runtime_error("broken pipe");
    ++writes_;
    body_.append(data);
  }
  int status() const override { return status_; }
  int writes() const { return writes_; }
  const std::string& body() const { return body_; }

 private:
  http::Headers headers_;
  int status_ = 0;
  int accepted_;
  int writes_ = 0;
  std::string body_;
};

// Both calls still report status 200 because the header goes out before the body. The failure goes
// only to the error hook; serveHTTP does not throw.
TEST_F(ServerTest, FailedBodyWriteGoesToTheErrorHookOnly) {
  noteErrors();
  ListResponse resp;
  resp.set_total(3);
  EXPECT_CALL(*impl_, List(_, _)).Times(2).WillRepeatedly(respond(resp));
  // The protobuf body is handed over whole (writeOwned); its size is still the one reported.
  for (const char* type : {"application/json", "application/protobuf"}) {
    http::Request req;
    req.method = "POST";
    req.path = std::string(kPrefix) + "List";
    req.headers.set("Content-Type", type);
    req.body = std::string(type) == "application/json" ? "{}" : "";
    FailingWriter w;
    server_->serveHTTP(req, w);
    EXPECT_EQ(w.status(), 200) << type;
  }
  // 24 is the length of {"items":[],"total":"3"}. 2 is the protobuf form of total=3: one tag byte
  // and one varint byte. Neither body had any byte accepted.
  EXPECT_EQ(errors_, (std::vector<std::string>{
                        "unknown: failed to write response, 0 of 24 bytes written: broken pipe",
                        "unknown: failed to write response, 0 of 2 bytes written: broken pipe"}));
}

// A large JSON answer reaches the writer in pieces as it is encoded; when the connection fails
// midway, the hook hears how much of it went out.
TEST_F(ServerTest, LargeJsonAnswerGoesOutInPieces) {
  noteErrors();
  ListResponse resp;
  for (int i = 0; i < 20000; ++i) {
    Item* item = resp.add_items();
    item->set_name("item \"" + std::to_string(i) + "\" with a name long enough to add up");
    item->set_size(i);
  }
  // The same bytes the server should send in full, used to check both the whole body and the total
  // reported on failure.
  const std::string whole = json::marshal(resp);
  // Makes sure the answer spans several pieces, so "in pieces" can be observed.
  ASSERT_GT(whole.size(), 3 * server::kStreamThreshold);
  EXPECT_CALL(*impl_, List(_, _)).Times(2).WillRepeatedly(respond(resp));
  // This local lambda shadows the fixture's call(). It serves into a caller-supplied FailingWriter
  // instead of a buffered response.
  auto call = [&](FailingWriter& w) {
    http::Request req;
    req.method = "POST";
    req.path = std::string(kPrefix) + "List";
    req.headers.set("Content-Type", "application/json");
    req.body = "{}";
    server_->serveHTTP(req, w);
  };

  // 1000 accepted writes is more than the pieces this answer needs, so the whole body arrives;
  // writes() > 1 shows it came in more than one write.
  FailingWriter all(1000);
  call(all);
  EXPECT_EQ(all.status(), 200);
  EXPECT_EQ(all.header().get("Content-Type"), "application/json");
  EXPECT_EQ(all.body(), whole);
  EXPECT_GT(all.writes(), 1);
  EXPECT_TRUE(errors_.empty());

  // Accepts one piece and fails the second. The first piece is cut only once the threshold is
  // reached, hence the lower bound.
  FailingWriter first(1);
  call(first);
  EXPECT_GE(first.body().size(), server::kStreamThreshold);
  // The hook reports exactly the bytes the writer accepted against the full length.
  EXPECT_EQ(errors_, (std::vector<std::string>{"unknown: failed to write response, " +
                                              std::to_string(first.body().size()) + " of " +
                                              std::to_string(whole.size()) +
                                              " bytes written: broken pipe"}));
}

// The connection's own writer does not throw: it notes that the client went away. A client that
// leaves after the first piece of a large JSON answer is noticed between pieces, nothing more is
// written, and the hook hears how much went out of the whole.
TEST_F(ServerTest, ClientLeavingMidwayThroughAJsonAnswerReachesTheErrorHook) {
  ListResponse resp;
  // Five times the item count of the previous test, so encoding is still in progress when the
  // client leaves.
  for (int i = 0; i < 100000; ++i) {
    Item* item = resp.add_items();
    item->set_name("item " + std::to_string(i) + " with a name long enough to add up");
    item->set_size(i);
  }
  const std::string whole = json::marshal(resp);
  EXPECT_CALL(*impl_, List(_, _)).WillOnce(respond(resp));
  std::promise<std::string> heard;
  auto hooks = std::make_shared<ServerHooks>();
  hooks->error = [&](Context&, const Error& err) {
    heard.set_value(err.code() + ": " + err.msg());
  };
  server_ = makeServer<EchoService>(kService, impl_, echoRoutes(), hooks);
  // Runs the server on a real port, so the connection's own writer, not a test writer, handles the
  // broken socket.
  server::Served served(asHandler(server_));
  {
    testing::RawConnection c(served.port());
    // Content-Length 2 matches the "{}" body appended after the headers.
    ASSERT_TRUE(
        c.send(testing::simpleRequest("POST", std::string(kPrefix) + "List",
                                      "Content-Type: application/json\r\nContent-Length: 2\r\n") +
               "{}"));
    std::string first;
    // Reads at least one full piece. An empty read means the connection closed before that.
    while (first.size() < server::kStreamThreshold) {
      std::string more = c.readSome();
      ASSERT_FALSE(more.empty());
      first += more;
    }
    // Closed with the rest unread: the client's system resets the connection.
  }
  // The hook hears of it once the rest is encoded, which takes a while in a sanitizer build.
  std::future<std::string> message = heard.get_future();
  // scaledLimit stretches the wait for slow builds; without the wait, get() would block forever if
  // the hook never ran.
  ASSERT_EQ(message.wait_for(testing::scaledLimit(std::chrono::seconds(30))),
            std::future_status::ready);
  std::smatch m;
  const std::string text = message.get();
  // The trailing cause is matched loosely, because the socket error text depends on the system.
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex("unknown: failed to write response, ([0-9]+) of ([0-9]+) bytes written: (.+)")))
      << text;
  EXPECT_GE(std::stoull(m[1]), server::kStreamThreshold);
  // Strictly less than the whole shows that writing stopped once the departure was noticed.
  EXPECT_LT(std::stoull(m[1]), whole.size());
  EXPECT_EQ(m[2], std::to_string(whole.size()));
}

TEST(RouteTable, RowsMustMatchTheServiceDescriptor) {
  EXPECT_TRUE(checkRoutes<EchoService>(kService, echoRoutes()).ok());

  // Echo has the wrong request and response types, List is right, and ListStorage gives the wrong
  // response type.
  struct WrongTypes {
    virtual ~WrongTypes() = default;
    virtual Result<ListResponse> Echo(const Context&, const ListRequest&) = 0;
    virtual Result<ListResponse> List(const Context&, const ListRequest&) = 0;
    virtual Result<Item> ListStorage(const Context&, const ListRequest&) = 0;
  };
  Status wrong = checkRoutes<WrongTypes>(
      kService, {route("Echo", &WrongTypes::Echo), route("List", &WrongTypes::List),
                 route("ListStorage", &WrongTypes::ListStorage)});
  ASSERT_FALSE(wrong.ok());
  // Problems are listed in route order, joined by "; ", with "takes" for the request and "gives"
  // for the response.
  EXPECT_EQ(
      wrong.error().text(),
      "route table of corvik.twirptest.EchoService: route Echo takes corvik.twirptest.ListRequest, "
      "the method "
      "corvik.twirptest.Everything; route Echo gives corvik.twirptest.ListResponse, the method "
      "corvik.twirptest.Everything; route ListStorage gives corvik.twirptest.Item, the method "
      "corvik.twirptest.ListResponse");

  Status missingAndExtra = checkRoutes<EchoService>(
      kService, {route("Echo", &EchoService::Echo), route("List", &EchoService::List),
                 route("List", &EchoService::List), route("Lists", &EchoService::ListStorage)});
  ASSERT_FALSE(missingAndExtra.ok());
  // In the message, duplicates come first, then methods without a route, then routes naming no
  // method.
  EXPECT_EQ(missingAndExtra.error().text(),
            "route table of corvik.twirptest.EchoService: more than one route for method List; no "
            "route for method "
            "ListStorage; route Lists names no method of the service");

  EXPECT_FALSE(checkRoutes<EchoService>("corvik.twirptest.NoSuchService", echoRoutes()).ok());
  auto impl = std::make_shared<MockEchoService>();
  // makeServer runs the same check and throws logic_error on an incomplete table, and also on a
  // null implementation.
  EXPECT_THROW(makeServer<EchoService>(kService, impl, {route("Echo", &EchoService::Echo)}),
               std::logic_error);
  EXPECT_THROW(makeServer<EchoService>(kService, std::shared_ptr<EchoService>(), echoRoutes()),
               std::logic_error);
}

std::string gunzip(const std::string& data) {
  z_stream zs{};
  // 15 + 16 window bits tells zlib to expect a gzip header rather than a zlib one.
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // A single Z_FINISH call into a fixed 1 MiB buffer. The function returns an empty string unless
  // the whole stream ended inside that buffer.
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

TEST(ServerObject, DescriptorVersionAndPrefix) {
  auto server =
      makeServer<EchoService>(kService, std::make_shared<MockEchoService>(), echoRoutes());
  EXPECT_EQ(server->protocGenTwirpVersion(), "v5.5.2");
  EXPECT_EQ(server->pathPrefix(), kPrefix);
  // Gives the gzipped FileDescriptorProto of the service's file and the index of the service
  // within that file.
  auto [gz, index] = server->serviceDescriptor();
  EXPECT_EQ(index, 0);
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(gunzip(gz)));
  EXPECT_EQ(file.name(), "twirptest.proto");
  EXPECT_EQ(file.service(index).name(), "EchoService");
}

TEST(Quote, EscapesLikeTheMessagesShowThem) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"GET", R"("GET")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  // The input is streamed as well, so a failure shows which case it was.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvik::twirp
