#include "internal/request/context.h"

#include <gtest/gtest.h>

#include "internal/corvik_server/http.h"

namespace corvik::request {
namespace {

Caller ada() {
  Caller c;
  c.id = "7f9c1d52-0000-4000-8000-000000000001";
  c.name = "Ada";
  c.email = "ada@example.com";
  c.role = 1000;
  c.status = 100;
  c.instanceTypeLimits.push_back(
      CallerInstanceTypeLimit{.instanceTypeId = "t3.large", .limit = 2, .cloud = "aws"});
  return c;
}

TEST(RequestContext, EveryReaderGetsItsOwnCopyOfTheCaller) {
  Context ctx;
  EXPECT_FALSE(ctx.caller().has_value());

  Caller stored = ada();
  ctx.setCaller(stored);
  stored.name = "changed after storing";

  std::optional<Caller> first = ctx.caller();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "Ada");
  first->name = "Mallory";
  first->role = 100;
  first->instanceTypeLimits.at(0).limit = 99;

  std::optional<Caller> second = ctx.caller();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->name, "Ada");
  EXPECT_EQ(second->role, 1000);
  EXPECT_EQ(second->instanceTypeLimits.at(0).limit, 2);
  EXPECT_EQ(second->instanceTypeLimits.at(0).instanceTypeId, "t3.large");

  // A copied context (a request handed on) carries the caller too, and is independent of it.
  Context handedOn = ctx;
  ctx.setCaller(Caller{.id = "other"});
  EXPECT_EQ(handedOn.caller()->name, "Ada");
  EXPECT_EQ(ctx.caller()->id, "other");
}

TEST(RequestContext, TransportValuesAreEmptyUntilSetAndKeepTheCaller) {
  Context ctx;
  EXPECT_EQ(ctx.packageName(), "");
  EXPECT_EQ(ctx.serviceName(), "");
  EXPECT_EQ(ctx.methodName(), "");
  EXPECT_EQ(ctx.statusCode(), "");
  EXPECT_EQ(ctx.responseWriter(), nullptr);

  ctx.setCaller(ada());
  http::BufferedResponse w;
  ctx.setPackageName("ai.brisel.corvik.v2");
  ctx.setServiceName("SystemService");
  ctx.setMethodName("List");
  ctx.setResponseWriter(w);
  ctx.setStatusCode(412);
  EXPECT_EQ(ctx.packageName(), "ai.brisel.corvik.v2");
  EXPECT_EQ(ctx.serviceName(), "SystemService");
  EXPECT_EQ(ctx.methodName(), "List");
  EXPECT_EQ(ctx.statusCode(), "412");  // decimal text
  EXPECT_EQ(ctx.responseWriter(), &w);
  EXPECT_EQ(ctx.caller()->id, ada().id);

  // The status is recorded again when a later step chooses another one.
  ctx.setStatusCode(500);
  EXPECT_EQ(ctx.statusCode(), "500");
}

}  // namespace
}  // namespace corvik::request
