#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace vardelle::auth {

inline constexpr std::string_view kTableAdmins = "admins";

// An administrator account, one row of `admins`. `password` is the bcrypt hash text (empty:
// no password set); times are Unix seconds.
struct Admin {
  std::uint64_t id = 0;
  std::string name;
  std::string phone;
  std::string password;
  std::int8_t role = 0;
  std::int8_t status = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// The public view of an account wherever one is shown; the hash never leaves the service.
struct AdminProfile {
  std::uint64_t id = 0;
  std::string name;
  std::string phone;
  std::string role;  // role name ("unknown" for a number outside the three roles)
  bool has_password = false;
};

// The profile view of `admin`.
AdminProfile ToProfile(const Admin& admin);

// {"id", "name", "phone", "role", "has_password"} in that order.
boost::json::value ToJSON(const AdminProfile& profile);

}  // namespace vardelle::auth
