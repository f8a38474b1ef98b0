#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/repository.h"
#include "common/result.h"

// Who is behind a signed-in request, as the account store says now (not as the token said
// when it was issued).
namespace vardelle::auth {

// Request context values set by the admin token guard for the rest of the request: the
// account's id (std::uint64_t), phone (std::string), role (std::int8_t) and display name
// (std::string), all read from the account store.
inline constexpr std::string_view kAdminIDKey = "adminID";
inline constexpr std::string_view kPhoneKey = "phone";
inline constexpr std::string_view kRoleKey = "role";
inline constexpr std::string_view kAdminNameKey = "adminName";

// The current state of an account that may use the console.
struct Identity {
  std::uint64_t id = 0;
  std::string name;
  std::string phone;
  std::int8_t role = 0;
};

struct IdentityCacheOptions {
  // How long an answer of the store is reused: the longest a deleted or changed account
  // keeps the rights it had.
  std::chrono::milliseconds ttl{5000};
  // Answers kept at most; when full, the cache starts afresh.
  std::size_t capacity = 4096;
  // The source of "now"; the steady clock when empty. Tests move time with it.
  std::function<std::chrono::steady_clock::time_point()> clock{};
};

// Looks accounts up by id for the token guard and keeps each answer for a few seconds, so a
// busy console costs one primary-key read per account and ttl. Safe for concurrent use.
class IdentityCache {
 public:
  // Reads one account: the account, kErrAdminNotFound, or a storage error.
  using Loader = std::function<Result<Admin>(std::uint64_t id)>;

  // Reads accounts with GetByID of `repo`.
  explicit IdentityCache(Repository& repo, IdentityCacheOptions options = {});
  // Reads accounts with `load` (the guard's unit tests hold their accounts in memory).
  explicit IdentityCache(Loader load, IdentityCacheOptions options = {});

  // The account's identity; nullopt when the account is gone or disabled. A storage error is
  // returned (and not kept), so a passing fault does not lock anybody out.
  Result<std::optional<Identity>> Lookup(std::uint64_t id) const;

  // Drops what is known about `id`, after a change this process made to the account.
  void Forget(std::uint64_t id) const;

 private:
  struct Entry {
    std::optional<Identity> identity;
    std::chrono::steady_clock::time_point expires;
  };
  std::chrono::steady_clock::time_point now() const;

  Loader load_;
  IdentityCacheOptions options_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::uint64_t, Entry> entries_;
};

}  // namespace vardelle::auth
