/*
 * Builds the whole backend in one place. It reads the settings, restores the embedded templates,
 * opens Redis and the migrated database, and creates the DAOs, session tokens, sign-in providers
 * and job services. It then mounts every RPC service and plain handler on the router and starts
 * the worker pool and two periodic tasks. All long-lived objects live in Wiring::State, whose
 * member order fixes the order of destruction. neverBlocks and streamsBody ask the router that
 * build() fills, and at shutdown stopWorkers() runs before release(), which closes the stores.
 */
#include "wiring.h"

#include <google/protobuf/stubs/logging.h>

#include <memory>
#include <vector>

#include "_proto/api_files.h"
#include "assets/file_sets.h"
#include "internal/auth/auth_handler.h"
#include "internal/auth/signin.h"
#include "internal/auth/sso/cognito_login.h"
#include "internal/auth/token.h"
#include "internal/bg/job_services.h"
#include "internal/bg/processor.h"
#include "internal/cache/redis.h"
#include "internal/cloud/endpoint.h"
#include "internal/cloud/ssh.h"
#include "internal/corvik_config/settings.h"
#include "internal/corvik_logs/log.h"
#include "internal/corvik_server/allocator.h"
#include "internal/corvik_server/cors.h"
#include "internal/corvik_server/default_headers.h"
#include "internal/corvik_server/handlers/log_server.h"
#include "internal/corvik_server/handlers/plain_handlers.h"
#include "internal/corvik_server/handlers/ssh_keys.h"
#include "internal/corvik_server/router.h"
#include "internal/corvik_server/serving.h"
#include "internal/db/connect.h"
#include "internal/db/dao/daos.h"
#include "internal/db/database.h"
#include "internal/db/migration/migrate.h"
#include "internal/embedded/file_server.h"
#include "internal/mailing/smtp.h"
#include "internal/mailing/templates.h"
#include "internal/product/adapters.h"
#include "internal/product/templates.h"
#include "internal/providers/aws/aws.h"
#include "internal/providers/aws_vars/aws_vars.h"
#include "internal/providers/azure/azure.h"
#include "internal/providers/azure_vars/azure_vars.h"
#include "internal/providers/packer/build.h"
#include "internal/providers/packer/templates.h"
#include "internal/providers/terraform/driver.h"
#include "internal/providers/terraform/templates.h"
#include "internal/timing/clock.h"
#include "internal/timing/task_loop.h"
#include "internal/timing/timings.h"
#include "services/v2/image_service.h"
#include "services/v2/instance_type_service.h"
#include "services/v2/login_service.h"
#include "services/v2/system_service.h"
#include "services/v2/tag_service.h"
#include "services/v_internal/alert_service.h"
#include "services/v_internal/build_info_service.h"
#include "services/v_internal/config_service.h"
#include "services/v_internal/image_service.h"
#include "services/v_internal/instance_type_service.h"
#include "services/v_internal/login_service.h"
#include "services/v_internal/logs_service.h"
#include "services/v_internal/system_service.h"
#include "services/v_internal/tags_service.h"
#include "services/v_internal/update_service.h"
#include "services/v_internal/user_service.h"
#include "v2/image_service.twirp.h"
#include "v2/instance_type_service.twirp.h"
#include "v2/login_service.twirp.h"
#include "v2/system_service.twirp.h"
#include "v2/tag_service.twirp.h"
#include "v_internal/alert_service.twirp.h"
#include "v_internal/build_info_service.twirp.h"
#include "v_internal/config_service.twirp.h"
#include "v_internal/image_service.twirp.h"
#include "v_internal/instance_type_service.twirp.h"
#include "v_internal/login_service.twirp.h"
#include "v_internal/logs_service.twirp.h"
#include "v_internal/system_service.twirp.h"
#include "v_internal/tags_service.twirp.h"
#include "v_internal/update_service.twirp.h"
#include "v_internal/user_service.twirp.h"
#include "work/queue.h"
#include "work/redis_enqueuer.h"

namespace corvik {

// Members in build order, so that each is gone before what it uses: the background tasks first.
// The serving loop fills the server handle after build(); the trimmer asks it to the end.
struct Wiring::State {
  // Declared first, so destroyed last: the trimmer's idle check holds a reference to it.
  server::ServerHandle serverHandle;
  timing::Timings timings;
  std::unique_ptr<cache::RedisPool> redis;
  std::unique_ptr<db::Database> db;
  std::shared_ptr<work::RedisEnqueuer> enqueuer;
  std::unique_ptr<dao::Daos> daos;
  std::unique_ptr<auth::SessionTokens> tokens;
  std::unique_ptr<auth::LdapActiveDirectoryClient> adClient;
  std::unique_ptr<auth::sso::CognitoKeySet> cognitoKeys;
  std::unique_ptr<auth::SignIns> signIns;
  // Before the routes: the public system service uses the product adapters too.
  std::unique_ptr<bg::JobServices> jobServices;
  // The router owns the mounted handlers, which keep references to the tokens, DAOs, database,
  // Redis pool and sign-ins declared above it, so it is destroyed before them.
  http::Router router;
  std::unique_ptr<work::WorkerPool> workerPool;
  // Trims after each pass of the systems check, which reads every system as the administrators'
  // list does; the HTTP server trims after its own large requests.
  std::unique_ptr<server::AllocatorTrimmer> systemsCheckTrimmer;
  // Holds a raw pointer to systemsCheckTrimmer, which is declared just above and so is destroyed
  // after this task.
  std::unique_ptr<timing::TaskLoop> systemsCheck;
  std::unique_ptr<timing::TaskLoop> workersMonitor;
};

namespace {

namespace keys = config::keys;

// Nearly every call waits on PostgreSQL or Redis and holds its handler thread while it waits, so
// the pool has more threads than cores: of 16, 32, 64 and 128, 32 served Get over HTTP from 64
// connections fastest and at the least CPU per call (8 cores, PostgreSQL on the same machine).
// The database pool's idle connections follow this count.
constexpr int kHandlerThreads = 32;

// The libraries below never read the settings themselves: their options are built here.

// Read at every build, so a changed setting takes effect without a restart.
packer::BuildOptions packerBuildOptions() {
  namespace aws = providers::aws_vars;
  namespace azure = providers::azure_vars;
  packer::BuildOptions o;
  o.packerPath = config::getString(keys::kPackerPath);
  o.buildTimeoutHours = config::getInt(keys::kPackerBuildTimeoutHours);
  o.usePublicIP = config::getBool(keys::kPackerUsePublicIP);
  o.logsDir = config::getString(keys::kLogsDir);
  o.noProxy = config::getString(keys::kProxyNoProxy);
  o.httpProxy = config::getString(keys::kProxyHttp);
  o.httpsProxy = config::getString(keys::kProxyHttps);
  o.awsVpc = aws::Vpc();
  o.awsSubnet = aws::Subnet();
  o.awsSecurityGroup = aws::SecurityGroup();
  o.awsPackerInstanceType = aws::PackerInstanceType();
  o.azureResourceGroup = azure::ResourceGroup();
  o.azureVnetRg = azure::VnetRg();
  o.azureVnetName = azure::VnetName();
  o.azureSubnetName = azure::SubnetName();
  o.azurePackerInstanceType = azure::PackerInstanceType();
  return o;
}

mailing::SmtpOptions smtpOptions() {
  return {.server = config::getString(keys::kMailingServer),
          .username = config::getString(keys::kMailingUsername),
          .password = config::getString(keys::kMailingPassword)};
}

cache::RedisOptions redisOptions() {
  cache::RedisOptions o;
  std::string network = config::getString(keys::kRedisConnectionProtocol);
  // An empty protocol setting leaves the default network of RedisOptions in place.
  if (!network.empty()) o.network = network;
  o.address = config::getString(keys::kRedisConnectionAddress);
  o.password = config::getString(keys::kRedisConnectionPassword);
  o.tls = config::getBool(keys::kRedisConnectionTls);
  return o;
}

db::ConnParams dbParams() {
  return db::serviceParams({.host = config::getString(keys::kDbConnectionHost),
                            .port = config::getString(keys::kDbConnectionPort),
                            .user = config::getString(keys::kDbConnectionUser),
                            .password = config::getString(keys::kDbConnectionPassword),
                            .dbname = config::getString(keys::kDbConnectionDbname),
                            .sslmode = config::getString(keys::kDbConnectionSslmode)});
}

terraform::InitOptions terraformOptions() {
  return {.program = config::getString(keys::kTerraformPath),
          .sshPublicKey = config::getString(keys::kSshPublicKey),
          .sshPrivateKey = config::getString(keys::kSshPrivateKey),
          .awsEnabled = config::getBool(keys::kProvidersAwsEnabled),
          .azureEnabled = config::getBool(keys::kProvidersAzureEnabled)};
}

// Read at every sign-in, so the directory's settings are those of the moment.
auth::LdapSignInOptions ldapSignInOptions() {
  auth::LdapSignInOptions o;
  o.directory.host = config::getString(keys::kAuthLdapHost);
  o.directory.port = static_cast<int>(config::getInt(keys::kAuthLdapPort));
  o.directory.baseDN = config::getString(keys::kAuthLdapBaseDN);
  o.directory.baseDNGroup = config::getString(keys::kAuthLdapBaseDNGroup);
  o.directory.bindDN = config::getString(keys::kAuthLdapBindDN);
  o.directory.bindPassword = config::getString(keys::kAuthLdapBindPassword);
  o.directory.security = config::getString(keys::kAuthLdapSecurity);
  o.directory.caFile = config::getString(keys::kAuthLdapCaFile);
  o.adminsGroup = config::getString(keys::kAuthLdapAdminsGroup);
  o.usersGroup = config::getString(keys::kAuthLdapUsersGroup);
  o.implicitGrant = config::getBool(keys::kAuthLdapImplicitGrant);
  return o;
}

// Read at every sign-in, so a changed setting applies at once.
auth::ActiveDirectoryOptions activeDirectoryOptions() {
  auth::ActiveDirectoryOptions o;
  o.server = config::getString(keys::kAuthActiveDirectoryServer);
  o.port = static_cast<int>(config::getInt(keys::kAuthActiveDirectoryPort));
  o.baseDN = config::getString(keys::kAuthActiveDirectoryBaseDN);
  o.security = config::getString(keys::kAuthActiveDirectorySecurity);
  o.objectGUIDAttr = config::getString(keys::kAuthActiveDirectoryObjectGUIDAttr);
  o.displayNameAttr = config::getString(keys::kAuthActiveDirectoryDisplayNameAttr);
  o.administratorsGroup = config::getString(keys::kAuthActiveDirectoryAdministratorsGroup);
  o.usersGroup = config::getString(keys::kAuthActiveDirectoryUsersGroup);
  o.implicitGrant = config::getBool(keys::kAuthActiveDirectoryImplicitGrant);
  return o;
}

// A provider address override without its trailing "/", or empty when unset. The user's tokens
// travel to it, so only https, or plain http to this machine, is taken.
std::string endpointOverride(std::string url, const char* name) {
  // An unset override stays empty, which azureADOptions and awsCognitoOptions read as keeping
  // their default.
  if (url.empty()) return url;
  if (!cloud::acceptableEndpoint(url)) {
    // A refused address is logged by its variable name only, not by its value, and then dropped.
    log::warn()
        .str("variable", name)
        .msg("Endpoint override ignored: https or a loopback address is required");
    return {};
  }
  while (url.ends_with('/')) url.pop_back();
  return url;
}

auth::sso::AzureADOptions azureADOptions() {
  auth::sso::AzureADOptions o;
  o.enterpriseApplicationObjectId = providers::azure_vars::EnterpriseApplicationObjectId();
  o.adminRoleId = providers::azure_vars::AdminRoleId();
  // graphUrl keeps its default unless an acceptable override is set.
  if (std::string graph =
          endpointOverride(providers::azure_vars::GraphEndpoint(), "AZURE_GRAPH_ENDPOINT");
      !graph.empty()) {
    o.graphUrl = graph;
  }
  return o;
}

auth::sso::CognitoOptions awsCognitoOptions() {
  auth::sso::CognitoOptions o;
  o.region = providers::aws_vars::Location();
  o.userPoolId = config::getString(keys::kAuthAwsCognitoUserPoolId);
  o.webClientId = config::getString(keys::kAuthAwsCognitoUserPoolWebClientId);
  o.adminsGroup = config::getString(keys::kAuthAwsCognitoAdminsGroup);
  o.usersGroup = config::getString(keys::kAuthAwsCognitoUsersGroup);
  o.implicitGrant = config::getBool(keys::kAuthAwsCognitoImplicitGrant);
  // The tokens still name the public issuer; only where the key set is fetched changes.
  if (std::string endpoint = endpointOverride(providers::aws_vars::CognitoEndpointUrl(),
                                              "AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER");
      !endpoint.empty()) {
    // The key set URL is replaced only when the pool settings form a valid issuer; the result is
    // "<endpoint>/<userPoolId>/.well-known/jwks.json", and the issuer value itself is not used.
    if (auto issuer = auth::sso::cognitoIssuer(o); issuer.ok()) {
      o.jwksUrl = endpoint + "/" + o.userPoolId + "/.well-known/jwks.json";
    }
  }
  return o;
}

services::v_internal::LoginMethodSettings loginMethodSettings() {
  // The enabled flags are lambdas and the option builders are function pointers, so each sign-in
  // reads the settings of that moment.
  return {
      .ldapEnabled = [] { return config::getBool(keys::kAuthLdapEnabled); },
      .activeDirectoryEnabled = [] { return config::getBool(keys::kAuthActiveDirectoryEnabled); },
      .azureADEnabled = [] { return config::getBool(keys::kAuthAzureADEnabled); },
      .awsCognitoEnabled = [] { return config::getBool(keys::kAuthAwsCognitoEnabled); },
      .ldap = ldapSignInOptions,
      .activeDirectory = activeDirectoryOptions,
      .azureAD = azureADOptions,
      .awsCognito = awsCognitoOptions};
}

}  // namespace

// The systemSettings passed in are copied into the options; every other field is read from the
// settings at each call.
terraform::DriverOptions terraformDriverOptions(const dao::SystemSettings& systemSettings) {
  terraform::DriverOptions o;
  o.terraformPath = config::getString(keys::kTerraformPath);
  o.system = systemSettings;
  o.proxyEnabled = config::getBool(keys::kProxyEnabled);
  o.noProxy = config::getString(keys::kProxyNoProxy);
  o.httpProxy = config::getString(keys::kProxyHttp);
  o.httpsProxy = config::getString(keys::kProxyHttps);
  o.awsOwner = config::getString(keys::kProvidersAwsOwner);
  o.awsSgId = config::getString(keys::kProvidersAwsSgId);
  o.awsSubnetId = config::getString(keys::kProvidersAwsSubnetId);
  o.awsPublicIpEnabled = config::getBool(keys::kProvidersAwsPublicIpEnabled);
  o.azureSubscriptionId = providers::azure_vars::SubscriptionId();
  o.azureTenantId = providers::azure_vars::TenantId();
  o.azureClientId = providers::azure_vars::ClientId();
  o.azureClientSecret = providers::azure_vars::ClientSecret();
  o.azureRg = config::getString(keys::kProvidersAzureRg);
  o.azureLocation = config::getString(keys::kProvidersAzureLocation);
  o.azureSubnet = config::getString(keys::kProvidersAzureSubnet);
  o.azureSg = config::getString(keys::kProvidersAzureSg);
  o.azurePublicIpEnabled = config::getBool(keys::kProvidersAzurePublicIpEnabled);
  return o;
}

aws::AwsOptions awsOptions(const timing::CloudTimings& timings) {
  namespace vars = providers::aws_vars;
  aws::AwsOptions o;
  o.ec2.region = vars::Location();
  // An endpoint that is refused stays as given, so that the client refuses it by name.
  std::string override =
      !vars::Ec2EndpointUrl().empty() ? vars::Ec2EndpointUrl() : vars::EndpointUrl();
  o.ec2.endpoint =
      aws::ec2Endpoint(o.ec2.region, vars::Ec2EndpointUrl(), vars::EndpointUrl()).valueOr(override);
  o.ec2.credentials = {vars::AccessKeyId(), vars::SecretAccessKey(), ""};
  o.ec2.requestTimeout = timings.cloudRequest;
  o.ec2.attempts = timings.ec2RequestAttempts;
  o.ec2.retryDelay = timings.ec2RetryDelay;
  o.owner = vars::Owner();
  o.timings = timings;
  return o;
}

product::AdapterOptions productAdapterOptions(const dao::SystemSettings& systemSettings,
                                              const timing::ProductTimings& timings) {
  product::AdapterOptions o;
  o.system = systemSettings;
  o.timings = timings;
  return o;
}

cloud::SshOptions sshOptions(const timing::CloudTimings& timings) {
  cloud::SshOptions o;
  o.retryDelay = timings.sshRetryDelay;
  o.attempts = timings.sshAttempts;
  return o;
}

azure::AzureOptions azureOptions(const timing::CloudTimings& timings) {
  namespace vars = providers::azure_vars;
  azure::AzureOptions o;
  // The authority host and resource manager keep the defaults of AzureOptions unless their
  // variables are set.
  if (!vars::AuthorityHost().empty()) o.arm.authorityHost = vars::AuthorityHost();
  if (!vars::ResourceManagerEndpoint().empty())
    o.arm.resourceManager = vars::ResourceManagerEndpoint();
  o.arm.tenantId = vars::TenantId();
  o.arm.clientId = vars::ClientId();
  o.arm.clientSecret = vars::ClientSecret();
  o.arm.subscriptionId = vars::SubscriptionId();
  o.arm.timings = timings;
  o.resourceGroup = vars::ResourceGroup();
  o.location = vars::Location();
  return o;
}

namespace {

// The operations behind the jobs, their settings read at each operation.
bg::JobServiceOptions jobServiceOptions(const dao::SystemSettings& systemSettings,
                                        const timing::Timings& timings) {
  bg::JobServiceOptions o;
  // Captures copies of systemSettings and timings.cloud, so the lambdas stay valid after build
  // returns and re-read the other settings at every call.
  o.terraform = [systemSettings] { return terraformDriverOptions(systemSettings); };
  o.aws = [cloud = timings.cloud] { return awsOptions(cloud); };
  o.azure = [cloud = timings.cloud] { return azureOptions(cloud); };
  o.packer = packerBuildOptions;
  // Unlike the lambdas, ssh, products and the template path are fixed when the job services are
  // built.
  o.ssh = sshOptions(timings.cloud);
  o.products = productAdapterOptions(systemSettings, timings.product);
  // The setting's key name is passed alongside the value read now.
  o.zulConfigSetting = std::string(keys::kProductsZulConfigTomlTemplatePath.name());
  o.zulConfigPath = config::getString(keys::kProductsZulConfigTomlTemplatePath);
  // Only "aws" and "azure" are known; any other cloud name gets false.
  o.publicIpEnabled = [](const std::string& cloud) {
    if (cloud == "aws") return config::getBool(keys::kProvidersAwsPublicIpEnabled);
    if (cloud == "azure") return config::getBool(keys::kProvidersAzurePublicIpEnabled);
    return false;
  };
  return o;
}

// Protocol buffer diagnostics (such as invalid UTF-8 in a request) go through the service's logger
// and its secret filter instead of straight to stderr.
void protobufLog(google::protobuf::LogLevel level, const char* file, int line,
                 const std::string& message) {
  // ERROR and higher levels go to the error log, lower ones to the warning log; the source
  // location is kept as "file:line".
  auto event = level >= google::protobuf::LOGLEVEL_ERROR ? log::error() : log::warn();
  event.str("protobuf", std::string(file) + ":" + std::to_string(line)).msg(message);
}

void fatalIfFailed(const Status& st, const char* message) {
  if (!st.ok()) log::fatal().err(st.error()).msg(message);
}

db::migration::MigrationFiles migrationFiles() {
  // Both functions go back to migrationAssets at every call instead of keeping a copy of the
  // names.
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
  // Terraform is initialised last, after its templates are on disk.
  fatalIfFailed(terraform::init(terraformOptions()), "Cannot initialize terraform");
}

// One idle connection kept for each thread that reads the database (the handler threads, the job
// workers and the periodic systems check), so that a steady load reuses its connections (and their
// prepared statements) instead of reconnecting, also while background work runs beside it.
db::PoolOptions dbPoolOptions() {
  // With 32 handler threads and kNumWorkers job workers, the pool keeps 32 + kNumWorkers + 1 idle
  // connections, so raising either count raises it too.
  return {.maxIdle = kHandlerThreads + static_cast<int>(bg::kNumWorkers) + 1};
}

// The database created when missing and migrated to the latest schema; fatal on failure.
std::unique_ptr<db::Database> initDb() {
  db::ConnParams params = dbParams();
  // ensureDb creates the database before migrateDb connects; the factory captures params by
  // reference, so it is valid only while initDb runs.
  db::migration::ensureDb(params);
  return db::migration::migrateDb(migrationFiles(), params, [&] {
    return Result<std::unique_ptr<db::Database>>(
        std::make_unique<db::Database>(params, dbPoolOptions()));
  });
}

// The public system service asks a started product for its current models before it shows them.
services::v2::ModelRefresher modelRefresher(product::ProductAdapter& products) {
  return [&products](const dao::SystemDO& system, const std::string& sessionId) -> Status {
    dao::SystemDO record = system;  // the adapter works on a record of its own
    auto models = products.RefreshZULModels(record, sessionId);
    // Only success or failure is returned; the refreshed models are dropped here.
    if (!models.ok()) return models.error();
    return {};
  };
}

void registerRoutes(http::Router& router, cache::RedisPool& redis, db::Database& db,
                    const dao::Daos& daos, work::Enqueuer& enqueuer, const std::string& logsDir,
                    const auth::SessionTokens& tokens, const auth::SignIns& signIns,
                    product::ProductAdapter& products) {
  // open mounts a server without a session check; authed puts the auth handler in front and reads
  // the CORS setting through a lambda rather than once.
  auto open = [](twirp::TwirpServerPtr s) { return twirp::asHandler(std::move(s)); };
  auto authed = [&](twirp::TwirpServerPtr s) {
    return auth::corvikAuthHandler(twirp::asHandler(std::move(s)),
                                   {.tokens = &tokens, .users = &daos.user, .corsEnabled = [] {
                                      return config::getBool(keys::kDevelopmentCorsEnabled);
                                    }});
  };
  auto mount = [&](twirp::TwirpServerPtr s, auto wrap) {
    // The prefix is copied before s is moved into wrap. Within a single call the order of argument
    // evaluation is unspecified, so s->pathPrefix() could run on a moved-from pointer.
    std::string prefix = s->pathPrefix();
    router.handle(prefix, wrap(std::move(s)));
  };
  namespace in = rpc::v_internal;
  namespace v2 = rpc::v2;
  namespace svc = services::v_internal;
  // A service mounted with nullptr answers every method "unimplemented".
  mount(in::newConfigServiceServer(std::make_shared<svc::ConfigService>(
            [] { return assets::pythonclientAssets().assetNames(); })),
        open);
  // Both login services are mounted open, as is the config service above: no session token is
  // checked for them.
  mount(in::newLoginServiceServer(
            std::make_shared<svc::LoginService>(signIns, loginMethodSettings())),
        open);
  mount(in::newAlertServiceServer(std::make_shared<svc::AlertService>(db, redis, daos.alert)),
        authed);
  // The ZUL config template path is read once, here at build.
  mount(in::newSystemServiceServer(std::make_shared<svc::SystemService>(
            daos,
            svc::ConfigTomlTemplate(config::getString(keys::kProductsZulConfigTomlTemplatePath)))),
        authed);
  mount(in::newUserServiceServer(std::make_shared<svc::UserService>(daos.user, enqueuer)), authed);
  mount(in::newInstanceTypeServiceServer(
            std::make_shared<svc::InstanceTypeService>(daos.instanceType)),
        authed);
  mount(in::newImageServiceServer(std::make_shared<svc::ImageService>(daos.image, enqueuer)),
        authed);
  // The enabled clouds are read once, so a changed setting needs a new build.
  mount(in::newUpdateServiceServer(std::make_shared<svc::UpdateService>(
            daos.updatePlan, daos.image, daos.instanceType,
            svc::UpdateServiceOptions{.azureEnabled = config::getBool(keys::kProvidersAzureEnabled),
                                      .awsEnabled = config::getBool(keys::kProvidersAwsEnabled)})),
        authed);
  mount(in::newLogsServiceServer(std::make_shared<svc::LogsService>(redis, logsDir)), authed);
  mount(in::newTagsServiceServer(std::make_shared<svc::TagsService>(db, daos.tag)), authed);
  mount(in::newBuildInfoServiceServer(std::make_shared<svc::BuildInfoService>()), authed);
  mount(v2::newLoginServiceServer(std::make_shared<services::v2::LoginService>(signIns)), open);
  mount(v2::newImageServiceServer(std::make_shared<services::v2::ImageService>(daos.image)),
        authed);
  mount(v2::newInstanceTypeServiceServer(
            std::make_shared<services::v2::InstanceTypeService>(daos.instanceType)),
        authed);
  // The public system service gets the product adapter through modelRefresher, which holds it by
  // reference; the adapter belongs to the job services in State.
  mount(v2::newSystemServiceServer(std::make_shared<services::v2::SystemService>(
            daos, enqueuer, modelRefresher(products))),
        authed);
  mount(v2::newTagServiceServer(std::make_shared<services::v2::TagService>(daos.tag)), authed);

  namespace handlers = server::handlers;
  // stripPrefix removes "/logs/", so the log server sees only the rest of the path.
  router.handle("/logs/", http::stripPrefix("/logs/", handlers::logServer(redis, logsDir)));
  // "/clients/python/dist/x" reaches the file server as "dist/x"; kNever is what neverBlocks
  // reports for this route.
  router.handle(
      "/clients/python/dist/",
      http::stripPrefix("/clients/python/", embedded::fileServer(assets::pythonclientAssets())),
      http::Blocking::kNever);
  router.handle("/ssh-keys/", http::stripPrefix("/ssh-keys/", handlers::sshKeysHandler(
                                                                  tokens, daos.user, daos.system)));
  // The board's uploads and answers pass through as they come, never held whole.
  router.handle("/board/", handlers::statsBoardHandler([] {
                  return config::getString(keys::kStatsBoardHost);
                }),
                http::Blocking::kMay, http::Body::kStreamed);
  // The web client is served under "/", also marked kNever.
  router.handle("/",
                handlers::corvikWebclientHandler(embedded::fileServer(assets::webclientAssets())),
                http::Blocking::kNever);
}

}  // namespace

// State starts empty; nothing is opened until build().
Wiring::Wiring() : state_(std::make_unique<State>()) {}
Wiring::~Wiring() = default;

http::Handler Wiring::build() {
  State& s = *state_;
  // Set before anything else touches protobuf, so diagnostics raised while the message types
  // register already go through the logger.
  google::protobuf::SetLogHandler(&protobufLog);
  proto::apiFiles();  // every message type registered before the first request

  work::setCustomLogErrorFunc([](std::string_view key, const Error& e) {
    log::error().err(e).str("key", key).msg("Background jobs processor encountered an error");
  });

  // The templates are on disk before any store is opened.
  restoreTemplates();

  s.redis = cache::initRedis(redisOptions());
  s.db = initDb();
  s.enqueuer = std::make_shared<work::RedisEnqueuer>(bg::kRedisNamespace, *s.redis,
                                                     timing::systemClock(), s.timings.queue);
  // Positional: the six values must stay in the order of SystemSettings' first fields.
  dao::SystemSettings systemSettings{config::getBool(config::keys::kBackendConnectionsUsePublicIP),
                                     config::getBool(config::keys::kTerraformUsePublicIP),
                                     config::getBool(config::keys::kWebclientUsePublicIP),
                                     config::getString(config::keys::kLogsDir),
                                     config::getString(config::keys::kSshPrivateKey),
                                     config::getString(config::keys::kSshPublicKey)};
  systemSettings.useAADLoginExtension =
      config::getBool(config::keys::kAuthAzureADUseAADLoginExtension);
  systemSettings.mailing = {config::getBool(config::keys::kMailingEnabled),
                            config::getStringList(config::keys::kMailingRecipients)};
  systemSettings.mailingOffsetHours = config::getInt(config::keys::kMailingOffsetHours);
  // The settings are moved into the DAOs; the job services read them back through
  // daos->system.settings().
  s.daos = std::make_unique<dao::Daos>(*s.db, std::move(systemSettings));

  // The token secret is passed as a lambda rather than as a stored copy.
  s.tokens = std::make_unique<auth::SessionTokens>(
      [] { return config::getString(keys::kAuthTokenSecret); }, timing::systemClock());
  s.adClient = std::make_unique<auth::LdapActiveDirectoryClient>();
  s.cognitoKeys = std::make_unique<auth::sso::CognitoKeySet>(auth::sso::KeySetOptions{});
  // SignIns keeps pointers to adClient, cognitoKeys and the user-data DAOs, which are all declared
  // before signIns in State and so are destroyed after it.
  s.signIns = std::make_unique<auth::SignIns>(
      s.daos->user, s.daos->ldapUserData, *s.tokens,
      auth::SignIns::Providers{.adUsers = &s.daos->activeDirectoryUserData,
                               .adClient = s.adClient.get(),
                               .azureUsers = &s.daos->azureADUserData,
                               .cognitoUsers = &s.daos->awsCognitoUserData,
                               .cognitoKeys = s.cognitoKeys.get()});
  s.jobServices = std::make_unique<bg::JobServices>(
      *s.daos, jobServiceOptions(s.daos->system.settings(), s.timings));
  bg::SystemJobOptions jobs = s.jobServices->systemJobs();
  // jobs.product must exist before the routes, so the job services are built first.
  registerRoutes(s.router, *s.redis, *s.db, *s.daos, *s.enqueuer, config::getString(keys::kLogsDir),
                 *s.tokens, *s.signIns, *jobs.product);
  http::Handler chain = s.router.handler();
  // Only a warning: LDAP sign-in stays enabled with security "none".
  if (config::getBool(keys::kAuthLdapEnabled) &&
      config::getString(keys::kAuthLdapSecurity) == "none") {
    log::warn().msg(
        "LDAP sign-in sends passwords without TLS; set auth.ldap.security to tls or start_tls");
  }
  if (config::getBool(keys::kDevelopmentCorsEnabled)) {
    chain = http::withCors(std::move(chain));
    log::warn().msg("Cross-Origin Resource Sharing enabled - Access-Control-Allow-Origin: *");
  }
  // The default-header handler wraps the CORS layer and the router, so it is the first to see each
  // request; nowUnixNanos is taken once, here.
  chain = server::WithDefaultHeaders(std::move(chain), server::nowUnixNanos());

  // The maintenance options start from the job services' own and get the mailing sender, base URL
  // and SMTP settings here.
  bg::MaintenanceOptions maintenance = s.jobServices->maintenance();
  maintenance.fromName = config::getString(keys::kMailingFromName);
  maintenance.fromAddress = config::getString(keys::kMailingFromAddress);
  maintenance.baseURL = config::getString(keys::kBackendBaseURL);
  maintenance.smtp = smtpOptions();
  s.workerPool =
      bg::initWorkProcessor(*s.db, *s.redis, *s.enqueuer, *s.daos, {.timings = s.timings.queue},
                            bg::kRedisNamespace, std::move(maintenance), jobs);
  // Once a pass has ended and no request runs, as the server's own trimmer waits: a trim under load
  // holds up every allocation of the arena it walks.
  s.systemsCheckTrimmer = std::make_unique<server::AllocatorTrimmer>(
      server::kAllocatorTrimQuiet, [&handle = s.serverHandle] { return handle.idle(); });
  // After each pass, the routine calls requestDone on the trimmer through the raw pointer captured
  // here.
  s.systemsCheck = bg::periodicSystemsCheckRoutine(
      *s.db, *s.daos, *s.enqueuer, jobs,
      [trimmer = s.systemsCheckTrimmer.get()] { trimmer->requestDone(); },
      s.timings.periodicSystemsCheck);
  s.workersMonitor =
      bg::checkWorkersPoolRoutine(bg::kRedisNamespace, *s.redis, s.timings.workersPoolCheck);
  return chain;
}

bool Wiring::neverBlocks(const http::Request& r) const {
  // Answered by the route flags set in registerRoutes, such as kNever on the file servers.
  return state_->router.neverBlocks(r);
}

bool Wiring::streamsBody(const http::Request& r) const {
  return state_->router.streamsBody(r);
}

server::ServerHandle& Wiring::serverHandle() {
  return state_->serverHandle;
}

server::ServerOptions serverOptionsFromSettings() {
  server::ServerOptions o;
  o.handlerThreads = kHandlerThreads;
  bool tls = config::isTLSEnabled();
  // An explicit port wins; otherwise TLS picks kHTTPSPort and plain HTTP picks kHTTPPort.
  o.port = config::isSet(config::keys::kConnectionPort)
               ? static_cast<int>(config::getInt(config::keys::kConnectionPort))
               : (tls ? config::kHTTPSPort : config::kHTTPPort);
  if (tls) {
    // The certificate and key are read only when TLS is on.
    o.certFile = config::getString(config::keys::kTlsCertFile);
    o.keyFile = config::getString(config::keys::kTlsKeyFile);
  }
  return o;
}

// The teardown order: the pool first (its running jobs may still enqueue, and the systems check
// keeps planning work for the next start until then), then the two periodic tasks, which use the
// database handle, the enqueuer and the Redis pool; the stores go last, in release().
void Wiring::stopWorkers() {
  State& s = *state_;
  // Each member is checked first, so stopping also works when build() never created it.
  if (s.workerPool) s.workerPool->stop();
  log::info().msg("Worker Pool stopped");
  if (s.systemsCheck) s.systemsCheck->stop();
  log::info().msg("Periodic systems check stopped");
  if (s.workersMonitor) s.workersMonitor->stop();
  log::info().msg("Worker monitor stopped");
}

void Wiring::release() {
  State& s = *state_;
  // The database is closed first, then Redis, both after stopWorkers, since the tasks use them.
  if (s.db) s.db->close();
  log::info().msg("Database closed");
  if (s.redis) s.redis->close();
  log::info().msg("Redis pool closed");
}

}  // namespace corvik
