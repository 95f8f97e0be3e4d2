// Every route of both RPC interfaces, through the servers the wiring mounts.

#include <map>
#include <set>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "_proto/v2/image_service_routes.h"
#include "_proto/v2/instance_type_service_routes.h"
#include "_proto/v2/login_service_routes.h"
#include "_proto/v2/servers.h"
#include "_proto/v2/system_service_routes.h"
#include "_proto/v2/tag_service_routes.h"
#include "_proto/v_internal/alert_service_routes.h"
#include "_proto/v_internal/build_info_service_routes.h"
#include "_proto/v_internal/config_service_routes.h"
#include "_proto/v_internal/image_service_routes.h"
#include "_proto/v_internal/instance_type_service_routes.h"
#include "_proto/v_internal/login_service_routes.h"
#include "_proto/v_internal/logs_service_routes.h"
#include "_proto/v_internal/servers.h"
#include "_proto/v_internal/system_service_routes.h"
#include "_proto/v_internal/tags_service_routes.h"
#include "_proto/v_internal/update_service_routes.h"
#include "_proto/v_internal/user_service_routes.h"

namespace corvik::rpc {
namespace {

constexpr std::string_view kPublic = "ai.brisel.corvik.v2";
constexpr std::string_view kInternal = "api.brisel.corvik.internal";

struct Row {
  std::string_view package;
  std::string_view service;
  std::string_view method;
  std::string_view request;
  std::string_view response;
};

// The published route tables of both interfaces, services and methods in their declared order.
const Row kRoutes[] = {
    {kPublic, "ImageService", "List", "ListImagesRequest", "ListImagesResponse"},
    {kPublic, "ImageService", "FindImagesByProductAndVersion", "FindImagesByProductAndVersionRequest",
     "FindImagesByProductAndVersionResponse"},
    {kPublic, "InstanceTypeService", "List", "ListInstanceTypesRequest", "ListInstanceTypesResponse"},
    {kPublic, "InstanceTypeService", "FindByText", "FindInstanceTypesByTextRequest", "FindInstanceTypesByTextResponse"},
    {kPublic, "LoginService", "LoginWithApiKeys", "LoginWithApiKeysRequest", "LoginResponse"},
    {kPublic, "SystemService", "Create", "CreateSystemRequest", "CreateSystemResponse"},
    {kPublic, "SystemService", "Get", "SystemDetailsRequest", "SystemDetailsResponse"},
    {kPublic, "SystemService", "FindByName", "SystemFindByNameRequest", "SystemDetailsResponse"},
    {kPublic, "SystemService", "List", "SystemsListRequest", "SystemsListResponse"},
    {kPublic, "SystemService", "ListStorageSystems", "ListStorageSystemsRequest", "ListStorageSystemsResponse"},
    {kPublic, "SystemService", "Start", "StartSystemRequest", "StartSystemResponse"},
    {kPublic, "SystemService", "Stop", "StopSystemRequest", "StopSystemResponse"},
    {kPublic, "SystemService", "Reboot", "RebootSystemRequest", "RebootSystemResponse"},
    {kPublic, "SystemService", "RestartZul", "RestartZulRequest", "RestartZulResponse"},
    {kPublic, "SystemService", "Fail", "FailSystemRequest", "FailSystemResponse"},
    {kPublic, "SystemService", "Scale", "ScaleSystemRequest", "ScaleSystemResponse"},
    {kPublic, "SystemService", "Destroy", "DestroySystemRequest", "DestroySystemResponse"},
    {kPublic, "SystemService", "RefreshIdleTimeout", "RefreshIdleTimeoutRequest", "RefreshIdleTimeoutResponse"},
    {kPublic, "SystemService", "ExtendTimeout", "ExtendIdleTimeoutRequest", "ExtendIdleTimeoutResponse"},
    {kPublic, "SystemService", "EditIdleTimeoutInterval", "EditIdleTimeoutIntervalRequest",
     "EditIdleTimeoutIntervalResponse"},
    {kPublic, "SystemService", "UpdateConfigToml", "UpdateConfigTomlRequest", "UpdateConfigTomlResponse"},
    {kPublic, "SystemService", "GetCUConsumptionInfo", "GetCUConsumptionInfoRequest", "GetCUConsumptionInfoResponse"},
    {kPublic, "TagService", "List", "TagsListRequest", "TagsListResponse"},

    {kInternal, "AlertService", "List", "ListAlertsRequest", "ListAlertsResponse"},
    {kInternal, "AlertService", "Dismiss", "DismissAlertRequest", "DismissAlertResponse"},
    {kInternal, "BuildInfoService", "BuildInfo", "BuildInfoRequest", "BuildInfoResponse"},
    {kInternal, "ConfigService", "GetAzureAuthConfig", "GetAzureAuthConfigRequest", "AzureAuthConfigResponse"},
    {kInternal, "ConfigService", "GetAwsCognitoAuthConfig", "GetAwsCognitoAuthConfigRequest",
     "GetAwsCognitoAuthConfigResponse"},
    {kInternal, "ConfigService", "GetEnabledClouds", "GetEnabledCloudsRequest", "GetEnabledCloudsResponse"},
    {kInternal, "ConfigService", "GetPythonClientUrl", "GetPythonClientUrlRequest", "GetPythonClientUrlResponse"},
    {kInternal, "ImageService", "Build", "BuildImageRequest", "BuildImageResponse"},
    {kInternal, "ImageService", "ListAll", "ImageListRequest", "ImageListResponse"},
    {kInternal, "ImageService", "Lock", "ImageLockRequest", "ImageLockResponse"},
    {kInternal, "ImageService", "Unlock", "ImageUnlockRequest", "ImageUnlockResponse"},
    {kInternal, "ImageService", "Delete", "ImageDeleteRequest", "ImageDeleteResponse"},
    {kInternal, "ImageService", "GetCreateFormData", "GetCreateFormDataRequest", "GetCreateFormDataResponse"},
    {kInternal, "InstanceTypeService", "Get", "GetInstanceTypeRequest", "GetInstanceTypeResponse"},
    {kInternal, "InstanceTypeService", "Update", "UpdateInstanceTypeRequest", "UpdateInstanceTypeResponse"},
    {kInternal, "InstanceTypeService", "ListAll", "InstanceTypesListRequest", "InstanceTypesListResponse"},
    {kInternal, "InstanceTypeService", "Lock", "LockInstanceTypeRequest", "LockInstanceTypeResponse"},
    {kInternal, "InstanceTypeService", "Unlock", "UnlockInstanceTypeRequest", "UnlockInstanceTypeResponse"},
    {kInternal, "LoginService", "GetAvailableLoginMethods", "GetAvailableLoginMethodsRequest",
     "GetAvailableLoginMethodsResponse"},
    {kInternal, "LoginService", "LoginWithAzureAD", "LoginWithAzureADRequest", "LoginResponse"},
    {kInternal, "LoginService", "LoginWithLDAP", "LoginWithLDAPRequest", "LoginResponse"},
    {kInternal, "LoginService", "LoginWithActiveDirectory", "LoginWithActiveDirectoryRequest", "LoginResponse"},
    {kInternal, "LoginService", "LoginWithAwsCognito", "LoginWithAwsCognitoRequest", "LoginResponse"},
    {kInternal, "LogsService", "List", "LogsListRequest", "LogsListResponse"},
    {kInternal, "SystemService", "ListAll", "SystemsListRequest", "SystemsListResponse"},
    {kInternal, "SystemService", "GetCreateFormData", "SystemCreateFormDataRequest", "SystemCreateFormDataResponse"},
    {kInternal, "SystemService", "GetScaleFormData", "GetScaleFormDataRequest", "GetScaleFormDataResponse"},
    {kInternal, "SystemService", "ForceDestroy", "ForceDestroySystemRequest", "ForceDestroySystemResponse"},
    {kInternal, "SystemService", "ListAllModels", "ListAllModelsRequest", "ListAllModelsResponse"},
    {kInternal, "SystemService", "GetDefaultConfigToml", "GetDefaultConfigTomlRequest", "GetDefaultConfigTomlResponse"},
    {kInternal, "SystemService", "UpdateDefaultConfigToml", "UpdateDefaultConfigTomlRequest",
     "UpdateDefaultConfigTomlResponse"},
    {kInternal, "TagsService", "GetTag", "GetTagRequest", "GetTagResponse"},
    {kInternal, "TagsService", "Create", "CreateTagRequest", "CreateTagResponse"},
    {kInternal, "TagsService", "Update", "UpdateTagRequest", "UpdateTagResponse"},
    {kInternal, "TagsService", "Delete", "DeleteTagRequest", "DeleteTagResponse"},
    {kInternal, "UpdateService", "Create", "CreateUpdatePlanRequest", "CreateUpdatePlanResponse"},
    {kInternal, "UpdateService", "Get", "UpdatePlanDetailsRequest", "Plan"},
    {kInternal, "UpdateService", "Cancel", "UpdatePlanCancelRequest", "UpdatePlanCancelResponse"},
    {kInternal, "UpdateService", "Apply", "UpdatePlanApplyRequest", "UpdatePlanApplyResponse"},
    {kInternal, "UserService", "ListAll", "UsersListRequest", "UsersListResponse"},
    {kInternal, "UserService", "Lock", "UserLockRequest", "UserLockResponse"},
    {kInternal, "UserService", "Unlock", "UserUnlockRequest", "UserUnlockResponse"},
    {kInternal, "UserService", "Delete", "UserDestroyRequest", "UserDestroyResponse"},
    {kInternal, "UserService", "Get", "UserDetailsRequest", "UserDetailsResponse"},
    {kInternal, "UserService", "Update", "UserUpdateRequest", "UserUpdateResponse"},
    {kInternal, "UserService", "ApiKeys", "UserApiKeysRequest", "UserApiKeysResponse"},
};

std::string fullName(const Row& r) { return std::string(r.package) + "." + std::string(r.service); }

// The sixteen servers as the wiring builds them before the services exist: every operation answers
// "unimplemented" with a message naming itself, which shows which operation a path reached.
std::map<std::string, twirp::TwirpServerPtr> allServers() {
  std::map<std::string, twirp::TwirpServerPtr> s;
  auto add = [&](std::string_view pkg, std::string_view name, twirp::TwirpServerPtr server) {
    s[std::string(pkg) + "." + std::string(name)] = std::move(server);
  };
  add(kPublic, "ImageService", v2::newImageServiceServer(nullptr));
  add(kPublic, "InstanceTypeService", v2::newInstanceTypeServiceServer(nullptr));
  add(kPublic, "LoginService", v2::newLoginServiceServer(nullptr));
  add(kPublic, "SystemService", v2::newSystemServiceServer(nullptr));
  add(kPublic, "TagService", v2::newTagServiceServer(nullptr));
  add(kInternal, "AlertService", v_internal::newAlertServiceServer(nullptr));
  add(kInternal, "BuildInfoService", v_internal::newBuildInfoServiceServer(nullptr));
  add(kInternal, "ConfigService", v_internal::newConfigServiceServer(nullptr));
  add(kInternal, "ImageService", v_internal::newImageServiceServer(nullptr));
  add(kInternal, "InstanceTypeService", v_internal::newInstanceTypeServiceServer(nullptr));
  add(kInternal, "LoginService", v_internal::newLoginServiceServer(nullptr));
  add(kInternal, "LogsService", v_internal::newLogsServiceServer(nullptr));
  add(kInternal, "SystemService", v_internal::newSystemServiceServer(nullptr));
  add(kInternal, "TagsService", v_internal::newTagsServiceServer(nullptr));
  add(kInternal, "UpdateService", v_internal::newUpdateServiceServer(nullptr));
  add(kInternal, "UserService", v_internal::newUserServiceServer(nullptr));
  return s;
}

struct Answer {
  int status;
  std::string contentType;
  std::string body;
};

Answer call(const twirp::TwirpServer& server, std::string_view method, const std::string& path,
            std::string_view contentType, std::string body) {
  http::Request req;
  req.method = std::string(method);
  req.path = path;
  if (!contentType.empty()) req.headers.set("Content-Type", contentType);
  req.body = std::move(body);
  http::BufferedResponse w;
  server.serveHTTP(req, w);
  return {w.status(), w.headers().get("Content-Type"), w.body()};
}

std::string badRoute(std::string_view msg, std::string_view method, const std::string& path) {
  return "{\"code\":\"bad_route\",\"msg\":\"" + std::string(msg) + "\",\"meta\":{\"twirp_invalid_route\":\"" +
         std::string(method) + " " + path + "\"}}";
}

TEST(RpcRoutes, TableMatchesTheCompiledSchemas) {
  EXPECT_EQ(std::size(kRoutes), 69u);
  std::map<std::string, int> perService;
  for (const auto& r : kRoutes) {
    SCOPED_TRACE(fullName(r) + "/" + std::string(r.method));
    ++perService[fullName(r)];
    const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(fullName(r));
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->index(), 0);  // one service per schema file
    const auto* method = service->FindMethodByName(std::string(r.method));
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->input_type()->name(), r.request);
    EXPECT_EQ(method->output_type()->name(), r.response);
    EXPECT_EQ(method->input_type()->file()->package(), r.package);
    EXPECT_EQ(method->output_type()->file()->package(), r.package);
  }
  EXPECT_EQ(perService.size(), 16u);
  for (const auto& [name, count] : perService) {
    const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(name);
    EXPECT_EQ(service->method_count(), count) << name;
  }
}

TEST(RpcRoutes, EveryPathReachesItsOperationAndRefusesWhatIsNotARoute) {
  auto servers = allServers();
  ASSERT_EQ(servers.size(), 16u);
  std::set<std::string> serviceSeen;
  for (const auto& r : kRoutes) {
    const twirp::TwirpServer& server = *servers.at(fullName(r));
    std::string prefix = "/twirp/" + fullName(r) + "/";
    std::string path = prefix + std::string(r.method);
    SCOPED_TRACE(path);
    EXPECT_EQ(server.pathPrefix(), prefix);
    std::string reached = R"({"code":"unimplemented","msg":")" + std::string(r.method) + R"( is not implemented"})";

    // Both encodings reach the operation of the path's method (answered in JSON, as every error).
    for (auto [type, body] : {std::pair{"application/json", "{}"}, std::pair{"application/protobuf", ""},
                              std::pair{"application/json; charset=utf-8", "{\"unknown\":1}"}}) {
      Answer a = call(server, "POST", path, type, body);
      EXPECT_EQ(a.status, 501) << type;
      EXPECT_EQ(a.contentType, "application/json");
      EXPECT_EQ(a.body, reached) << type;
    }

    struct Refusal {
      std::string_view method;
      std::string path;
      std::string_view contentType;
      std::string body;
    };
    std::string lower = prefix + std::string(r.method);
    lower[prefix.size()] = static_cast<char>(std::tolower(lower[prefix.size()]));
    const Refusal refusals[] = {
        {"GET", path, "application/json", badRoute(R"(unsupported method \"GET\" (only POST is allowed))", "GET", path)},
        {"PUT", path, "application/json", badRoute(R"(unsupported method \"PUT\" (only POST is allowed))", "PUT", path)},
        {"POST", path, "text/plain",
         badRoute(R"(unexpected Content-Type: \"text/plain\")", "POST", path)},
        {"POST", path, "application/x-protobuf",
         badRoute(R"(unexpected Content-Type: \"application/x-protobuf\")", "POST", path)},
        {"POST", path, "", badRoute(R"(unexpected Content-Type: \"\")", "POST", path)},
        {"POST", path + "/", "application/json",
         badRoute(R"(no handler for path \")" + path + R"(/\")", "POST", path + "/")},
        {"POST", lower, "application/json", badRoute(R"(no handler for path \")" + lower + R"(\")", "POST", lower)},
    };
    for (const auto& f : refusals) {
      Answer a = call(server, f.method, f.path, f.contentType, "{}");
      EXPECT_EQ(a.status, 404) << f.method << " " << f.path << " " << f.contentType;
      EXPECT_EQ(a.contentType, "application/json");
      EXPECT_EQ(a.body, f.body);
    }

    // Once per service: a method it does not have, and its bare prefix.
    if (serviceSeen.insert(fullName(r)).second) {
      for (const std::string& other : {prefix + "NoSuchMethod", prefix}) {
        Answer a = call(server, "POST", other, "application/json", "{}");
        EXPECT_EQ(a.status, 404);
        EXPECT_EQ(a.body, badRoute(R"(no handler for path \")" + other + R"(\")", "POST", other));
      }
    }
  }
  EXPECT_EQ(serviceSeen.size(), 16u);
}

// Paths that only begin or extend another method's path, or name another service's method, are
// separate routes or none.
TEST(RpcRoutes, SimilarPathsStaySeparate) {
  auto servers = allServers();
  const auto& systems = *servers.at("ai.brisel.corvik.v2.SystemService");
  std::string prefix = "/twirp/ai.brisel.corvik.v2.SystemService/";
  EXPECT_EQ(call(systems, "POST", prefix + "List", "application/json", "{}").body,
            R"({"code":"unimplemented","msg":"List is not implemented"})");
  EXPECT_EQ(call(systems, "POST", prefix + "ListStorageSystems", "application/json", "{}").body,
            R"({"code":"unimplemented","msg":"ListStorageSystems is not implemented"})");
  EXPECT_EQ(call(systems, "POST", prefix + "GetCUConsumptionInfo", "application/json", "{}").body,
            R"({"code":"unimplemented","msg":"GetCUConsumptionInfo is not implemented"})");
  for (std::string bad : {prefix + "ListStorage", prefix + "FindImagesByProductAndVersion", prefix + "Lis"}) {
    EXPECT_EQ(call(systems, "POST", bad, "application/json", "{}").status, 404) << bad;
  }
  // The internal and public services of one name are different servers.
  const auto& internalSystems = *servers.at("api.brisel.corvik.internal.SystemService");
  EXPECT_EQ(call(internalSystems, "POST", prefix + "List", "application/json", "{}").status, 404);
}

}  // namespace
}  // namespace corvik::rpc
