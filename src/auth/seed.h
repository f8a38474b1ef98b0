#pragma once

#include <string_view>

#include "auth/hasher.h"
#include "auth/repository.h"

namespace vardelle::auth {

// Creates the first super administrator from the configuration when the table is empty. Never
// fails the start-up: each reason to skip is a warning in the log; success is logged with the
// name and phone. The strength rule does not apply here, and no password or hash is logged.
void SeedInitialAdmin(Repository& repo, Hasher& hasher, std::string_view name,
                      std::string_view phone, std::string_view password);

}  // namespace vardelle::auth
