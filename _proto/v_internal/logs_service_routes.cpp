/*
 * Registers LogsService's single List operation and builds its server, substituting the
 * unimplemented fallback when given a null implementation.
 */
#include "_proto/v_internal/logs_service_routes.h"

namespace corvik::rpc::v_internal {

// Returns a freshly built one-row table on each call.
std::vector<twirp::Route<LogsService>> logsServiceRoutes() {
  using S = LogsService;
  return {
      twirp::route("List", &S::List),
  };
}

twirp::TwirpServerPtr newLogsServiceServer(std::shared_ptr<LogsService> impl, twirp::ServerHooksPtr hooks) {
  if (!impl) impl = std::make_shared<UnimplementedLogsService>();
  return twirp::makeServer<LogsService>(
      "api.brisel.corvik.internal.LogsService", std::move(impl), logsServiceRoutes(),
      std::move(hooks));
}

}  // namespace corvik::rpc::v_internal
