#pragma once
// The administrators' list of the service's own log files, each with a download link that is
// valid for ten minutes.

#include <string>

#include "v_internal/logs_service.twirp.h"

namespace corvik::cache {
class RedisPool;
}

namespace corvik::services::v_internal {

inline constexpr int kLogLinkTimeoutSeconds = 600;

class LogsService : public rpc::v_internal::LogsService {
 public:
  LogsService(cache::RedisPool& redis, std::string logsDir)
      : redis_(redis), logsDir_(std::move(logsDir)) {}

  twirp::Result<rpc::v_internal::LogsListResponse> List(
      const twirp::Context& ctx, const rpc::v_internal::LogsListRequest& req) override;

 private:
  cache::RedisPool& redis_;
  std::string logsDir_;
};

}  // namespace corvik::services::v_internal
