/*
 * Answers lookups from entries_ while they are fresh and otherwise asks load_, storing the result
 * under mu_. Missing and disabled accounts are stored too, as an empty identity, so repeated
 * requests for them do not reach the store each time.
 */
#include "auth/identity.h"

#include <utility>

#include "auth/service.h"

namespace vardelle::auth {

// The loader holds `repo` by reference, so the repository must outlive the cache.
IdentityCache::IdentityCache(Repository& repo, IdentityCacheOptions options)
    : IdentityCache([&repo](std::uint64_t id) { return repo.GetByID(id); }, std::move(options)) {}

IdentityCache::IdentityCache(Loader load, IdentityCacheOptions options)
    : load_(std::move(load)), options_(std::move(options)) {}

std::chrono::steady_clock::time_point IdentityCache::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

Result<std::optional<Identity>> IdentityCache::Lookup(std::uint64_t id) const {
  // Taken before the read, so a slow load shortens the entry's life: with a ttl of 5000 ms and a
  // 200 ms read, 4800 ms remain.
  const auto at = now();
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end() && at < it->second.expires) {
      return it->second.identity;
    }
  }
  // Read outside the lock: concurrent misses for one id at worst read it twice.
  Result<Admin> admin = load_(id);
  std::optional<Identity> identity;
  if (admin.ok()) {
    if (admin->status != kStatusDisabled) {
      identity = Identity{
          .id = admin->id, .name = admin->name, .phone = admin->phone, .role = admin->role};
    }
  } else if (!admin.error().Is(kErrAdminNotFound)) {
    return admin.error();
  }
  std::lock_guard lock(mu_);
  if (entries_.size() >= options_.capacity) entries_.clear();
  entries_[id] = Entry{.identity = identity, .expires = at + options_.ttl};
  return identity;
}

void IdentityCache::Forget(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

}  // namespace vardelle::auth
