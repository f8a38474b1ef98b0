#include "startup/services.h"

#include <chrono>

#include "auth/seed.h"
#include "ingest/screenshot.h"
#include "logger/logger.h"

namespace vardelle::startup {

dashboard::RollupOptions RollupOptionsOf(const config::DashboardConfig& cfg) {
  return {
      .enabled = cfg.report_rollups,
      .interval = std::chrono::seconds(cfg.fold_interval_seconds),
      .grace = std::chrono::seconds(cfg.fold_grace_seconds),
  };
}

Services::Services(const config::Config& cfg, Dependencies& deps)
    : jwt_(jwt::SigningKey(cfg.jwt.secret), std::chrono::hours(cfg.jwt.expire_hours)),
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
      rollups_(*deps.game_db, RollupOptionsOf(cfg.dashboard)),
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
      } {
  auth::SeedInitialAdmin(auth_repository_, hasher_, cfg.init_admin.name, cfg.init_admin.phone, cfg.init_admin.password);
  if (const std::size_t n = ingest::RemoveAbandonedUploads(cfg.ingest.upload_dir); n > 0) {
    logger::Info("ingest: removed abandoned uploads", {logger::Uint("files", n)});
  }
  rollups_.Start();
  daily_job_ = dashboard::StartDailyJob(*deps.game_db, cfg.ingest.events_retention_days, &rollups_);
  demo_service_.StartAutoPurge();
  router_ = routes_.Setup(cfg.server.log_level);
}

Services::~Services() { Stop(); }

void Services::Stop() {
  rollups_.Stop();
  if (daily_job_) daily_job_->Stop();
  demo_service_.Stop();
}

}  // namespace vardelle::startup
