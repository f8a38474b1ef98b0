#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"
#include "database/mysql.h"
#include "database/mysql_conn.h"

// Binding parameters and fetching rows over a prepared statement. Internal to the MySQL client.
namespace vardelle::database {

// Runs `sql` on `conn`. Exactly one of `rows` (a query) and `result` (a statement) is set.
// `retry_safe` tells whether a failure happened before the statement could have run.
Status Execute(Conn& conn, std::string_view sql, const Params& params, std::vector<Row>* rows,
               ExecResult* result, bool* retry_safe);

}  // namespace vardelle::database
