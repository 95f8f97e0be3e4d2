#include "wiring.h"

#include <google/protobuf/stubs/logging.h>

#include <memory>
#include <vector>

#include "_proto/api_files.h"
#include "_proto/v2/servers.h"
#include "_proto/v_internal/servers.h"
#include "assets/file_sets.h"
#include "internal/auth/auth_handler.h"
#include "internal/bg/processor.h"
#include "internal/cache/redis.h"
#include "internal/corvik_config/settings.h"
#include "internal/corvik_logs/log.h"
#include "internal/corvik_server/cors.h"
#include "internal/corvik_server/default_headers.h"
#include "internal/corvik_server/handlers/plain_handlers.h"
#include "internal/corvik_server/router.h"
#include "internal/db/connect.h"
#include "internal/db/dao/daos.h"
#include "internal/db/database.h"
#include "internal/db/migration/migrate.h"
#include "internal/embedded/file_server.h"
#include "internal/mailing/templates.h"
#include "internal/product/templates.h"
#include "internal/providers/packer/templates.h"
#include "internal/providers/terraform/templates.h"
#include "work/queue.h"
#include "work/redis_enqueuer.h"

namespace corvik {

// Members in build order; the background tasks last, so they are the first to go.
struct Wiring::State {
  std::unique_ptr<cache::RedisPool> redis;
  std::unique_ptr<db::Database> db;
  std::shared_ptr<work::RedisEnqueuer> enqueuer;
  std::unique_ptr<dao::Daos> daos;
  http::Router router;
  std::unique_ptr<work::WorkerPool> workerPool;
  std::unique_ptr<bg::PeriodicTask> systemsCheck;
  std::unique_ptr<bg::PeriodicTask> workersMonitor;
};

namespace {

// Protocol buffer diagnostics (such as invalid UTF-8 in a request) go through the service's logger
// and its secret filter instead of straight to stderr.
void protobufLog(google::protobuf::LogLevel level, const char* file, int line,
                 const std::string& message) {
  auto event = level >= google::protobuf::LOGLEVEL_ERROR ? log::error() : log::warn();
  event.str("protobuf", std::string(file) + ":" + std::to_string(line)).msg(message);
}

void fatalIfFailed(const Status& st, const char* message) {
  if (!st.ok()) log::fatal().err(st.error()).msg(message);
}

db::migration::MigrationFiles migrationFiles() {
  return {[] { return assets::migrationAssets().assetNames(); },
          [](const std::string& name) { return assets::migrationAssets().asset(name); }};
}

// Writes the embedded templates to disk and initialises Terraform; each failure is fatal.
void restoreTemplates() {
  fatalIfFailed(terraform::restoreTemplatesFromAssets(), "Cannot initialize terraform templates");
  fatalIfFailed(product::restoreAssets(product::kZulAssetsDir, product::kZulConfigTemplate),
                "Cannot initialize ZUL templates");
  fatalIfFailed(packer::restoreTemplatesFromAssets(), "Cannot initialize packer templates");
  fatalIfFailed(mailing::restoreAssets(), "Cannot initialize mailing templates");
  fatalIfFailed(terraform::init(), "Cannot initialize terraform");
}

// The database created when missing and migrated to the latest schema; fatal on failure.
std::unique_ptr<db::Database> initDb() {
  db::ConnParams params = db::paramsFromSettings();
  db::migration::ensureDb(params);
  return db::migration::migrateDb(migrationFiles(), params, [&] {
    return Result<std::unique_ptr<db::Database>>(std::make_unique<db::Database>(params));
  });
}

void registerRoutes(http::Router& router, cache::RedisPool& redis) {
  auto open = [](twirp::TwirpServerPtr s) { return twirp::asHandler(std::move(s)); };
  auto authed = [](twirp::TwirpServerPtr s) {
    return auth::corvikAuthHandler(twirp::asHandler(std::move(s)));
  };
  auto mount = [&](twirp::TwirpServerPtr s, auto wrap) {
    std::string prefix = s->pathPrefix();
    router.handle(prefix, wrap(std::move(s)));
  };
  namespace in = rpc::v_internal;
  namespace v2 = rpc::v2;
  // The services' implementations arrive with the service layer; until then every method
  // answers "unimplemented" (and the protected ones never get past authentication).
  mount(in::newConfigServiceServer(nullptr), open);
  mount(in::newLoginServiceServer(nullptr), open);
  mount(in::newAlertServiceServer(nullptr), authed);
  mount(in::newSystemServiceServer(nullptr), authed);
  mount(in::newUserServiceServer(nullptr), authed);
  mount(in::newInstanceTypeServiceServer(nullptr), authed);
  mount(in::newImageServiceServer(nullptr), authed);
  mount(in::newUpdateServiceServer(nullptr), authed);
  mount(in::newLogsServiceServer(nullptr), authed);
  mount(in::newTagsServiceServer(nullptr), authed);
  mount(in::newBuildInfoServiceServer(nullptr), authed);
  mount(v2::newLoginServiceServer(nullptr), open);
  mount(v2::newImageServiceServer(nullptr), authed);
  mount(v2::newInstanceTypeServiceServer(nullptr), authed);
  mount(v2::newSystemServiceServer(nullptr), authed);
  mount(v2::newTagServiceServer(nullptr), authed);

  namespace handlers = server::handlers;
  router.handle("/logs/", http::stripPrefix("/logs/", handlers::logServer(redis)));
  router.handle("/clients/python/dist/",
                http::stripPrefix("/clients/python/",
                                  embedded::fileServer(assets::pythonclientAssets())),
                http::Blocking::kNever);
  router.handle("/ssh-keys/", http::stripPrefix("/ssh-keys/", handlers::sshKeysHandler()));
  router.handle("/board/", handlers::statsBoardHandler());
  router.handle("/", handlers::corvikWebclientHandler(
                         embedded::fileServer(assets::webclientAssets())),
                http::Blocking::kNever);
}

}  // namespace

Wiring::Wiring() : state_(new State) {}
Wiring::~Wiring() { delete state_; }

http::Handler Wiring::build() {
  State& s = *state_;
  google::protobuf::SetLogHandler(&protobufLog);
  proto::apiFiles();  // every message type registered before the first request

  work::setCustomLogErrorFunc([](std::string_view key, const Error& e) {
    log::error().err(e).str("key", key).msg("Background jobs processor encountered an error");
  });

  restoreTemplates();

  s.redis = cache::initRedis();
  s.db = initDb();
  s.enqueuer = std::make_shared<work::RedisEnqueuer>(bg::kRedisNamespace, *s.redis);
  s.daos = std::make_unique<dao::Daos>(*s.db);

  registerRoutes(s.router, *s.redis);
  http::Handler chain = s.router.handler();
  if (config::getBool("development.cors.enabled")) {
    chain = http::withCors(std::move(chain));
    log::warn().msg("Cross-Origin Resource Sharing enabled - Access-Control-Allow-Origin: *");
  }
  chain = server::WithDefaultHeaders(std::move(chain), server::nowUnixNanos());

  s.workerPool = bg::initWorkProcessor(*s.db, *s.redis, *s.enqueuer);
  s.systemsCheck = bg::periodicSystemsCheckRoutine(*s.db, *s.enqueuer);
  s.workersMonitor = bg::checkWorkersPoolRoutine(bg::kRedisNamespace, *s.redis);
  return chain;
}

bool Wiring::neverBlocks(const http::Request& r) const { return state_->router.neverBlocks(r); }

server::ServerOptions serverOptionsFromSettings() {
  server::ServerOptions o;
  bool tls = config::isTLSEnabled();
  o.port = config::isSet("connection.port") ? static_cast<int>(config::getInt("connection.port"))
                                            : (tls ? config::kHTTPSPort : config::kHTTPPort);
  if (tls) {
    o.certFile = config::getString("tls.certFile");
    o.keyFile = config::getString("tls.keyFile");
  }
  return o;
}

void Wiring::stopWorkers() {
  if (state_->workerPool) state_->workerPool->stop();
  log::info().msg("Worker Pool stopped");
}

void Wiring::release() {
  if (state_->db) state_->db->close();
  if (state_->redis) state_->redis->close();
}

}  // namespace corvik
