/*
 * Passes through a chain of checks and stops at the first that fails, with the configuration and
 * the row count tested before the password is hashed.
 */
#include "auth/seed.h"

#include <string>
#include <utility>

#include "auth/roles.h"
#include "auth/service.h"
#include "logger/logger.h"

namespace vardelle::auth {

void SeedInitialAdmin(Repository& repo, Hasher& hasher, std::string_view name,
                      std::string_view phone, std::string_view password) {
  if (name.empty() || phone.empty()) {
    logger::Warn("init_admin 未配置 name 或 phone，跳过初始管理员创建");
    return;
  }
  Result<std::int64_t> count = repo.Count();
  if (!count.ok()) {
    logger::Warn("检查管理员数量失败，跳过初始化", {logger::Err(count.error())});
    return;
  }
  // Tested before the password, so a system that has accounts starts without a warning even when
  // no password is configured.
  if (*count > 0) return;
  if (password.empty()) {
    logger::Warn("init_admin 未配置 password，跳过初始管理员创建（无密码将无法登录）");
    return;
  }
  Result<std::string> hash = hasher.Hash(password);
  if (!hash.ok()) {
    logger::Warn("初始管理员密码加密失败，跳过初始化", {logger::Err(hash.error())});
    return;
  }
  // The id and both times stay unset here because Create fills them in.
  Admin admin{
      .name = std::string(name),
      .phone = std::string(phone),
      .password = std::move(*hash),
      .role = kRoleSuperAdmin,
      .status = kStatusActive,
  };
  // Two instances can both count zero and arrive here; with the same phone, the unique index
  // admits one insert and the other ends in this branch.
  if (Status s = repo.Create(admin); !s.ok()) {
    logger::Warn("创建初始管理员失败，可能已存在", {logger::Err(s.error())});
    return;
  }
  logger::Info("[OK] 初始管理员已创建 (" + admin.name + " / " + admin.phone + ")");
}

}  // namespace vardelle::auth
