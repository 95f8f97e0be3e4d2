/*
 * Gathers the file descriptors of sixteen generated schema files, five from the public package and
 * eleven from the internal one, into a single static array and hands it out as a read-only span.
 * Each entry is reached through one request message of its file, by way of descriptor() and then
 * file(), so that naming the message from each generated header is what ties that header into the
 * program.
 */
#include "_proto/api_files.h"

#include <array>

#include "v2/image_service.pb.h"
#include "v2/instance_type_service.pb.h"
#include "v2/login_service.pb.h"
#include "v2/system_service.pb.h"
#include "v2/tag_service.pb.h"
#include "v_internal/alert_service.pb.h"
#include "v_internal/build_info_service.pb.h"
#include "v_internal/config_service.pb.h"
#include "v_internal/image_service.pb.h"
#include "v_internal/instance_type_service.pb.h"
#include "v_internal/login_service.pb.h"
#include "v_internal/logs_service.pb.h"
#include "v_internal/system_service.pb.h"
#include "v_internal/tags_service.pb.h"
#include "v_internal/update_service.pb.h"
#include "v_internal/user_service.pb.h"

namespace corvik::proto {

// The function-local static array is built on the first call only, with concurrent first calls
// waiting for that one initialization, and it lives until exit, so every call returns a span over
// the same storage.
std::span<const google::protobuf::FileDescriptor* const> apiFiles() {
  namespace v2 = ai::brisel::corvik::v2;
  namespace in = api::brisel::corvik::internal;
  // One message of each file stands for its file.
  static const std::array<const google::protobuf::FileDescriptor*, 16> files = {
      v2::ListImagesRequest::descriptor()->file(),
      v2::ListInstanceTypesRequest::descriptor()->file(),
      v2::LoginWithApiKeysRequest::descriptor()->file(),
      v2::CreateSystemRequest::descriptor()->file(),
      v2::TagsListRequest::descriptor()->file(),
      in::ListAlertsRequest::descriptor()->file(),
      in::BuildInfoRequest::descriptor()->file(),
      in::GetAzureAuthConfigRequest::descriptor()->file(),
      in::BuildImageRequest::descriptor()->file(),
      in::GetInstanceTypeRequest::descriptor()->file(),
      in::GetAvailableLoginMethodsRequest::descriptor()->file(),
      in::LogsListRequest::descriptor()->file(),
      in::SystemsListRequest::descriptor()->file(),
      in::ListAllTagsRequest::descriptor()->file(),
      in::CreateUpdatePlanRequest::descriptor()->file(),
      in::UsersListRequest::descriptor()->file(),
  };
  // The array converts to a span of its sixteen pointers, and that span stays valid after the
  // return only because the array is static.
  return files;
}

}  // namespace corvik::proto
