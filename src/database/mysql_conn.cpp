/*
 * Opens server connections and classifies the errors they end with. Connect sets up a client
 * handle and gives it to a Conn, which closes it; ProbeServer uses Connect for a short-lived
 * check. Execute and Conn::Prepare ask ConnectionLost whether a failure makes their connection
 * unusable.
 */
#include "database/mysql_conn.h"

#include <errmsg.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "absl/strings/str_cat.h"

namespace vardelle::database {

void LibraryInit() {
  static std::once_flag once;
  // Concurrent callers wait for the first one. If the lambda throws, the flag stays unset and the
  // next call tries again.
  std::call_once(once, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0) {
      throw std::runtime_error("mysql_library_init failed");
    }
  });
}

Error ServerError(unsigned int code, const char* state, const char* message) {
  return Error(absl::StrCat("Error ", code, " (", state, "): ", message));
}

bool ConnectionLost(unsigned int code) {
  switch (code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case 1053:  // server shutdown in progress
    case 1927:  // connection killed
    case 4031:  // disconnected for inactivity
      return true;
    default:
      return false;
  }
}

Result<std::unique_ptr<Conn>> MySQL::Connect(std::chrono::seconds timeout,
                                             std::chrono::seconds read_timeout_at_least) const {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Error("sql: out of memory");
  const unsigned int connect_timeout = static_cast<unsigned int>(timeout.count());
  // Without this the client would use a Unix socket for the host name "localhost".
  const unsigned int protocol = MYSQL_PROTOCOL_TCP;
  // The largest value wins: a 5 s connect timeout and a 70 s minimum give max(60, 5, 70) = 70, so
  // a long lock wait is not cut off at 60.
  const unsigned int read_timeout =
      std::max({kReadTimeoutSeconds, connect_timeout,
                static_cast<unsigned int>(read_timeout_at_least.count())});
  const unsigned int write_timeout = std::max(kWriteTimeoutSeconds, connect_timeout);
  const my_bool no = 0;
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no);
  // A silent reconnect would drop prepared statements and session state while Conn still holds the
  // old handles.
  mysql_options(m, MYSQL_OPT_RECONNECT, &no);
  const char* database = cfg_.database.empty() ? nullptr : cfg_.database.c_str();
  if (mysql_real_connect(m, cfg_.host.c_str(), cfg_.username.c_str(), cfg_.password.c_str(),
                         database, static_cast<unsigned int>(cfg_.port), nullptr, 0) == nullptr) {
    // The message belongs to the handle, so it is copied before the close.
    Error err = ServerError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    mysql_close(m);
    return err;
  }
  return std::make_unique<Conn>(m);
}

Status MySQL::ProbeServer() const {
  // This is a fresh connection, closed on return, so the check does not need a pooled one.
  VARDELLE_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, Connect(kProbeTimeout));
  MYSQL* m = conn->mysql();
  if (mysql_ping(m) != 0) return ServerError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
  return Status::Ok();
}

}  // namespace vardelle::database
