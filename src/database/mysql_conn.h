#pragma once

#include <mysql.h>
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/result.h"
#include "database/mysql.h"

// One connection of the MySQL pool and what the client library's errors say about it. Internal
// to the MySQL client.
namespace vardelle::database {

constexpr std::chrono::seconds kConnectTimeout{5};
// A stall check must tell a hung server from a busy one quickly.
constexpr std::chrono::seconds kProbeTimeout{2};
// A connection blocked in GET_LOCK reads nothing until the wait ends.
constexpr std::chrono::seconds kLockReadMargin{10};
constexpr unsigned int kReadTimeoutSeconds = 60;
constexpr unsigned int kWriteTimeoutSeconds = 30;
// Bounds the server-side statements a connection holds (multi-row inserts vary in length).
constexpr std::size_t kStatementCacheSize = 256;

// Initialises the client library once per process.
void LibraryInit();

// An error as the server or the client library reports it: "Error 1062 (23000): ...".
Error ServerError(unsigned int code, const char* state, const char* message);

// Errors after which the connection cannot be used again.
bool ConnectionLost(unsigned int code);

// One server connection with its prepared statements.
class Conn {
 public:
  explicit Conn(MYSQL* mysql) : mysql_(mysql), created_(std::chrono::steady_clock::now()) {}
  ~Conn() {
    for (auto& [sql, stmt] : lru_) mysql_stmt_close(stmt);
    mysql_close(mysql_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  MYSQL* mysql() const { return mysql_; }
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

  bool Expired(std::chrono::steady_clock::time_point now) const {
    return now - created_ >= MySQL::kMaxLifetime;
  }

  // False when the server has closed the connection (or sent something unasked, such as an
  // inactivity notice) while it sat idle; checked without a round trip.
  bool Alive() const {
    const my_socket fd = mysql_get_socket(mysql_);
    if (fd < 0) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return poll(&p, 1, 0) == 0;
  }

  // The cached statement for `sql`, prepared on first use. `retry_safe` tells whether a
  // failure happened before anything could have run on the server.
  Result<MYSQL_STMT*> Prepare(std::string_view sql, bool* retry_safe) {
    const std::string key(sql);
    if (auto it = index_.find(key); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
    MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
    if (stmt == nullptr) {
      return ServerError(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
    }
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
      const unsigned int code = mysql_stmt_errno(stmt);
      Error err = ServerError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
      mysql_stmt_close(stmt);
      if (ConnectionLost(code)) {
        MarkBroken();
        // A prepare has no effect of its own, so running it again elsewhere is harmless.
        *retry_safe = true;
      }
      return err;
    }
    if (lru_.size() >= kStatementCacheSize) {
      index_.erase(lru_.back().first);
      mysql_stmt_close(lru_.back().second);
      lru_.pop_back();
    }
    lru_.emplace_front(key, stmt);
    index_[key] = lru_.begin();
    return stmt;
  }

 private:
  MYSQL* mysql_;
  std::chrono::steady_clock::time_point created_;
  bool broken_ = false;
  std::list<std::pair<std::string, MYSQL_STMT*>> lru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, MYSQL_STMT*>>::iterator> index_;
};

}  // namespace vardelle::database
