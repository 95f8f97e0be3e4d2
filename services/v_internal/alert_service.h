#pragma once
// The alerts every signed-in user sees: the live state of PostgreSQL and Redis first, then the
// stored alerts he has not dismissed (his own, or everyone's for an administrator).

#include "internal/cache/redis.h"
#include "internal/db/dao/alert.h"
#include "internal/db/database.h"
#include "v_internal/alert_service.twirp.h"

namespace corvik::services::v_internal {

class AlertService final : public rpc::v_internal::AlertService {
 public:
  // `db` and `redis` are the handles the health checks probe; the alerts are read through `alerts`.
  AlertService(db::Database& db, cache::RedisPool& redis, const dao::AlertDao& alerts)
      : db_(db), redis_(redis), alerts_(alerts) {}

  twirp::Result<rpc::v_internal::ListAlertsResponse> List(
      const twirp::Context& ctx, const rpc::v_internal::ListAlertsRequest& req) override;
  twirp::Result<rpc::v_internal::DismissAlertResponse> Dismiss(
      const twirp::Context& ctx, const rpc::v_internal::DismissAlertRequest& req) override;

 private:
  db::Database& db_;
  cache::RedisPool& redis_;
  const dao::AlertDao& alerts_;
};

}  // namespace corvik::services::v_internal
