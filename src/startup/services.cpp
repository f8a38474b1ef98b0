/*
 * Wires the whole service together from the configuration and the open connections. The
 * constructor builds repositories, services and handlers, hands them to the routes by reference,
 * then seeds the first administrator, clears leftover uploads, starts the background work, sets up
 * the router and registers the metrics. Stop ends the background work, and the destructor calls it
 * too. The connections in `deps` are only referred to, so they must outlive this object.
 */
#include "startup/services.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth/seed.h"
#include "ingest/screenshot.h"
#include "logger/logger.h"

namespace vardelle::startup {

namespace {

// Throws on a list that doesn't parse. As it is called from the constructor's initialiser list, a
// bad address setting keeps Services from being built at all; `key` is passed along to the parser.
api::ClientAddress AddressesOf(const std::vector<std::string>& list, std::string_view key) {
  Result<api::ClientAddress> parsed = api::ClientAddress::Parse(list, key);
  if (!parsed.ok()) throw std::invalid_argument(parsed.error().message());
  return std::move(*parsed);
}

}  // namespace

dashboard::RollupOptions RollupOptionsOf(const config::DashboardConfig& cfg) {
  return {
      .enabled = cfg.report_rollups,
      .interval = std::chrono::seconds(cfg.fold_interval_seconds),
      .grace = std::chrono::seconds(cfg.fold_grace_seconds),
  };
}

// The language initialises members in the order the class declares them, not in the order written
// here. A member whose value is read by another, such as the result of a parse or a repository
// used in a constructor, has to be declared before it.
Services::Services(const config::Config& cfg, Dependencies& deps)
    : proxies_(AddressesOf(cfg.server.trusted_proxies, "server.trusted_proxies")),
      metrics_allow_(AddressesOf(cfg.server.metrics_allow.empty() ? config::kDefaultMetricsAllow
                                                                   : cfg.server.metrics_allow,
                                 "server.metrics_allow")),
      readiness_(*deps.admin_db, *deps.game_db, *deps.redis),
      jwt_(jwt::SigningKey(cfg.jwt.secret), std::chrono::hours(cfg.jwt.expire_hours)),
      auth_repository_(*deps.admin_db),
      login_throttle_(*deps.redis),
      identities_(auth_repository_),
      auth_service_({
          .repo = auth_repository_,
          .jwt = jwt_,
          .hasher = hasher_,
          .throttle = login_throttle_,
          .identities = identities_,
      }),
      auth_handler_(auth_service_),
      rollups_(*deps.game_db,
               [&] {
                 // The configuration knows nothing of metrics, so the two pointers are added here.
                 // They point at members of this object, the same ones registerMetrics puts in the
                 // registry, so what the fold records shows up at the next scrape.
                 dashboard::RollupOptions options = RollupOptionsOf(cfg.dashboard);
                 options.metrics = &report_fold_metrics_;
                 options.lag = &report_fold_lag_;
                 return options;
               }()),
      dashboard_service_(*deps.game_db, *deps.redis, &rollups_),
      dashboard_handler_(dashboard_service_),
      feedback_repository_(*deps.game_db),
      feedback_service_(feedback_repository_),
      feedback_handler_(feedback_service_, cfg.ingest.upload_dir),
      ingest_repository_(*deps.game_db),
      ingest_service_({
          .repo = ingest_repository_,
          .feedbacks = feedback_repository_,
          .redis = *deps.redis,
          .upload_dir = cfg.ingest.upload_dir,
      }),
      ingest_handler_(ingest_service_, cfg.ingest),
      sysconfig_handler_(cfg.server.timezone),
      demo_service_(*deps.game_db, *deps.redis, {.rollups = &rollups_}),
      demo_handler_(demo_service_),
      routes_{
          .jwt = jwt_,
          .identities = identities_,
          .auth = auth_handler_,
          .dashboard = dashboard_handler_,
          .feedback = feedback_handler_,
          .demo = demo_handler_,
          .sysconfig = sysconfig_handler_,
          .ingest = ingest_handler_,
          .ingest_config = cfg.ingest,
          .redis = *deps.redis,
          .readiness = readiness_,
          .metrics = metrics_,
          .request_metrics = request_metrics_,
          .metrics_allow = metrics_allow_,
          .proxies = proxies_,
      } {
  auth::SeedInitialAdmin(auth_repository_, hasher_, cfg.init_admin.name, cfg.init_admin.phone, cfg.init_admin.password);
  // Runs before the router is set up, so the sweep is over before this object has routes to take
  // new uploads.
  if (const std::size_t n = ingest::RemoveAbandonedUploads(cfg.ingest.upload_dir); n > 0) {
    logger::Info("ingest: removed abandoned uploads", {logger::Uint("files", n)});
  }
  // Started ahead of the daily job and the demo service, which are both given a pointer to it.
  rollups_.Start();
  daily_job_ = dashboard::StartDailyJob(*deps.game_db, cfg.ingest.events_retention_days, &rollups_);
  demo_service_.StartAutoPurge();
  memory_trim_.Start();
  router_ = routes_.Setup(cfg.server.log_level);
  // Has to come after StartDailyJob, because it dereferences daily_job_ to register that job's
  // metrics.
  registerMetrics(cfg, deps);
}

// Called once, at the end of construction. Most figures are registered as functions that read the
// live objects at each scrape, so those objects must exist for as long as metrics_ can be
// rendered.
void Services::registerMetrics(const config::Config& cfg, Dependencies& deps) {
  ingest_handler_.RegisterMetrics(metrics_);
  metrics_.AddJob("daily", daily_job_->metrics());
  metrics_.AddJob("report_fold", report_fold_metrics_);
  metrics_.Add("vardelle_report_fold_lag_seconds", "Age of the newest event not yet folded into the reports.", {},
               report_fold_lag_);

  // Registers the same four names for each pool with a different label, which makes them series of
  // one family; name and help therefore stay identical between calls. Each lambda keeps its own
  // copy of `stats` and calls it separately, so open, in use and idle in one scrape may come from
  // slightly different moments.
  const auto pool = [this](std::string_view name, auto stats) {
    metrics_.AddGaugeFunc("vardelle_pool_connections_open", "Connections of a pool, idle or in use.",
                          {{"pool", name}}, [stats] { return static_cast<double>(stats().open); });
    metrics_.AddGaugeFunc("vardelle_pool_connections_in_use", "Connections of a pool in use.", {{"pool", name}},
                          [stats] { return static_cast<double>(stats().in_use); });
    metrics_.AddGaugeFunc("vardelle_pool_connections_idle", "Idle connections of a pool.", {{"pool", name}},
                          [stats] { return static_cast<double>(stats().idle); });
    metrics_.AddCounterFunc("vardelle_pool_waits_total", "Times a caller waited for a free connection.",
                            {{"pool", name}}, [stats] { return static_cast<double>(stats().waits); });
  };
  // The lambdas below capture these references, which stand for the pools themselves and not for
  // local variables, so they remain valid after this function returns, for as long as the pools
  // live.
  database::MySQL& admin_db = *deps.admin_db;
  database::MySQL& game_db = *deps.game_db;
  database::Redis& redis = *deps.redis;
  pool("admin_db", [&admin_db] { return admin_db.Stats(); });
  pool("game_db", [&game_db] { return game_db.Stats(); });
  pool("redis", [&redis] { return redis.Stats(); });
  constexpr std::string_view kMaxHelp = "The most connections a pool opens (0: no limit).";
  // The limit is copied from the configuration, as it doesn't change while running. A negative
  // setting is shown as 0, which the help text explains as no limit: -1 gives 0, 50 gives 50.
  metrics_.AddGaugeFunc("vardelle_pool_connections_max", kMaxHelp, {{"pool", "admin_db"}},
                        [n = cfg.admin_db.max_open_conns] { return static_cast<double>(std::max<std::int64_t>(n, 0)); });
  metrics_.AddGaugeFunc("vardelle_pool_connections_max", kMaxHelp, {{"pool", "game_db"}},
                        [n = cfg.game_db.max_open_conns] { return static_cast<double>(std::max<std::int64_t>(n, 0)); });
  // Here the size is asked of the pool itself at each scrape, not taken from the configuration.
  metrics_.AddGaugeFunc("vardelle_pool_connections_max", kMaxHelp, {{"pool", "redis"}},
                        [&redis] { return static_cast<double>(redis.pool_size()); });
  metrics_.AddCounterFunc("vardelle_mysql_errors_total", "Failed statements, transaction starts and ends.",
                          {{"pool", "admin_db"}}, [&admin_db] { return static_cast<double>(admin_db.errors()); });
  metrics_.AddCounterFunc("vardelle_mysql_errors_total", "Failed statements, transaction starts and ends.",
                          {{"pool", "game_db"}}, [&game_db] { return static_cast<double>(game_db.errors()); });
  metrics_.AddCounterFunc("vardelle_redis_errors_total", "Failed Redis commands: error replies and connection failures.",
                          {}, [&redis] { return static_cast<double>(redis.errors()); });
  metrics::AddProcessMetrics(metrics_);
}

// Ends the background work while the members it uses still exist; they are destroyed only after
// this body.
Services::~Services() { Stop(); }

// The destructor calls this again after an explicit call, so every Stop below has to bear being
// repeated. rollups_ is stopped before the daily job and the demo service but not destroyed, so
// the pointers they were given stay valid.
void Services::Stop() {
  memory_trim_.Stop();
  rollups_.Stop();
  if (daily_job_) daily_job_->Stop();
  demo_service_.Stop();
}

}  // namespace vardelle::startup
