/*
 * Checks the Signature Version 4 signer against known signatures, its header canonicalisation and
 * percent-encoding, then the endpoint rules: HTTPS to any host, plain HTTP only to a loopback
 * host, and origins compared by scheme, host and port. It then checks how ec2Endpoint picks
 * between its two override arguments and the regional default. Last, an Ec2Client aimed at a local
 * port with no listener must fail as unavailable after its attempts, and must send nothing when
 * its deadline has already passed. Every signing case shares one set of credentials, one region
 * and one timestamp, so only the request and the service vary.
 */
#include <gtest/gtest.h>

#include "internal/cloud/endpoint.h"
#include "internal/providers/aws/ec2.h"
#include "internal/providers/aws/sigv4.h"
#include "internal/text/hex.h"
#include "tests/support/sockets.h"

namespace corvik::aws {
namespace {

// The example credentials and time of AWS's published Signature V4 examples.
const Credentials kExample{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
constexpr const char* kDate = "20150830T123600Z";

// Each case pairs a request with the signature expected for it. The loop checks only that the
// Authorization value contains that signature and starts with the credential scope built from the
// access key, the date part of kDate and the region.
TEST(SigV4, PublishedExamples) {
  struct Case {
    const char* name;
    SigningRequest request;
    const char* service;
    const char* signature;
  } cases[] = {
      {"get-vanilla",
       {"GET", "/", "", {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", kDate}}, ""},
       "service",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {"GET",
        "/",
        "Param2=value2&Param1=value1",
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", kDate}},
        ""},
       "service",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"iam-list-users",
       {"GET",
        "/",
        "Action=ListUsers&Version=2010-05-08",
        {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
         {"Host", "iam.amazonaws.com"},
         {"X-Amz-Date", kDate}},
        ""},
       "iam",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
  };
  for (const auto& c : cases) {
    std::string auth = authorization(c.request, kExample, "us-east-1", c.service, kDate);
    // This uses find rather than equality, so the SignedHeaders part and the layout between the
    // scope and the signature are not pinned here.
    EXPECT_NE(auth.find(std::string("Signature=") + c.signature), std::string::npos)
        << c.name << ": " << auth;
    // rfind(prefix, 0) == 0 is a starts-with test, because a search that begins at position 0 can
    // only match there.
    EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/", 0), 0u)
        << c.name;
  }
  // The published derived key and canonical-request digest of the IAM example.
  EXPECT_EQ(text::hexEncode(signingKey(kExample.secretAccessKey, "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
  // cases[2] is the IAM request. Hashing its canonical request apart from the key derivation shows
  // which of the two stages differs when the signature check above fails.
  EXPECT_EQ(sha256Hex(canonicalRequest(cases[2].request)),
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
}

// The two requests differ only in header-name case, header order and whitespace in a value. "  a
// b " must canonicalise to the same "a b" as the other request, and the signed-header list comes
// out lower-cased, sorted and joined by ';'.
TEST(SigV4, HeaderNamesAreFoldedAndValuesTrimmed) {
  SigningRequest a{
      "POST", "/", "", {{"Host", "h"}, {"X-Amz-Date", kDate}, {"My-Header", "  a   b "}}, "x"};
  SigningRequest b{
      "POST", "/", "", {{"my-header", "a b"}, {"x-amz-date", kDate}, {"host", "h"}}, "x"};
  std::string signedHeaders;
  // Only the first call asks for the signed-header list through the optional out-parameter. The
  // second call shows the argument can be left off.
  EXPECT_EQ(canonicalRequest(a, &signedHeaders), canonicalRequest(b));
  EXPECT_EQ(signedHeaders, "host;my-header;x-amz-date");
  // Space, '/' and '=' are escaped, while '~' stays as it is.
  EXPECT_EQ(text::percentEncode("a b/c=d~e"), "a%20b%2Fc%3Dd~e");
}

TEST(CloudEndpoints, HttpsAnywherePlainHttpOnlyOnThisMachine) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://ec2.eu-west-1.amazonaws.com", true},
      {"https://management.azure.com/", true},
      {"http://127.0.0.1:4566", true},
      {"http://127.10.0.3:80/", true},
      {"http://localhost:8080", true},
      {"http://[::1]:8080", true},
      {"http://10.0.0.5:4566", false},
      {"http://ec2.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://127.0.0.1.example.com:80/", false},
      {"http://127.0.0.256/", false},
      {"http://127.1/", false},
      {"http://LOCALHOST:1/", true},
      {"HTTPS://ec2.example.com/", true},
      {"http://localhost@evil.example.com/", false},
      {"https://user:pw@ec2.example.com", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::acceptableEndpoint(c.url), c.ok) << c.url;
}

// The origin lower-cases the scheme and host, keeps the port, and drops the path, query and
// fragment. Two URLs that differ only in port therefore have different origins. parseUrl keeps the
// brackets of an IPv6 host, and its path stops before '?'.
TEST(CloudEndpoints, OriginsCompareSchemeHostAndPort) {
  EXPECT_EQ(cloud::origin("http://127.0.0.1:8080/sub/x?y=1"), "http://127.0.0.1:8080");
  EXPECT_EQ(cloud::origin("HTTPS://Management.Azure.com/"), "https://management.azure.com");
  EXPECT_NE(cloud::origin("http://127.0.0.1:8080/"), cloud::origin("http://127.0.0.1:8081/"));
  auto p = cloud::parseUrl("http://[::1]:9/a/b?c#d");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "[::1]");
  EXPECT_EQ(p->path, "/a/b");
}

// With both overrides empty, the regional HTTPS URL is built. The second argument wins over the
// third, and the third is used when the second is empty.
TEST(CloudEndpoints, Ec2EndpointPrefersTheServiceVariable) {
  EXPECT_EQ(ec2Endpoint("eu-west-1", "", "").valueOr(""), "https://ec2.eu-west-1.amazonaws.com");
  EXPECT_EQ(ec2Endpoint("eu-west-1", "http://127.0.0.1:1", "http://127.0.0.1:2").valueOr(""),
            "http://127.0.0.1:1");
  EXPECT_EQ(ec2Endpoint("eu-west-1", "", "http://127.0.0.1:2").valueOr(""), "http://127.0.0.1:2");
  // An override is checked like any other endpoint: plain HTTP to a non-loopback address makes the
  // call fail instead of being used. An empty region with no override fails too.
  EXPECT_FALSE(ec2Endpoint("eu-west-1", "http://192.168.1.9:80", "").ok());
  EXPECT_FALSE(ec2Endpoint("", "", "").ok());
}

}  // namespace
}  // namespace corvik::aws

namespace corvik::aws {
namespace {

// freePort returns a port that nothing listens on, so every attempt the client makes is refused.
// The options give 3 and 1 ms, which keeps the retries quick.
TEST(Ec2Client, AnEndpointThatDoesNotAnswerIsRetriedThenFails) {
  // A port that was free a moment ago: nothing listens there.
  Ec2Options o{"http://127.0.0.1:" + std::to_string(testing::freePort()),
               "eu-west-1",
               kExample,
               std::chrono::milliseconds(2000),
               3,
               std::chrono::milliseconds(1)};
  auto client = Ec2Client::make(o);
  ASSERT_TRUE(client.ok());
  auto r = client->call("DescribeInstances", {{"InstanceId.1", "i-1"}}, cloud::Deadline::none());
  ASSERT_FALSE(r.ok());
  // A refused connection maps to kUnavailable, and the text is prefixed with the service and
  // operation name.
  EXPECT_TRUE(r.error().is(ErrorCode::kUnavailable)) << r.error().text();
  EXPECT_EQ(r.error().text().rfind("operation error EC2: DescribeInstances: ", 0), 0u);
  // No response was ever parsed, so there is no API error code to report.
  EXPECT_EQ(apiErrorCode(r.error()), "");

  // An expired deadline sends nothing.
  auto late =
      client->call("DescribeInstances", {}, cloud::Deadline::in(std::chrono::nanoseconds(0)));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "context deadline exceeded");
}

}  // namespace
}  // namespace corvik::aws
