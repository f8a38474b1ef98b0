/*
 * Maps an account row to its public profile and the profile to JSON, turning the role number into
 * its name.
 */
#include "auth/model.h"

#include <boost/json/object.hpp>

#include "auth/roles.h"

namespace vardelle::auth {

// The hash itself is reduced to has_password, true for any non-empty text.
AdminProfile ToProfile(const Admin& admin) {
  return AdminProfile{
      .id = admin.id,
      .name = admin.name,
      .phone = admin.phone,
      .role = std::string(RoleName(admin.role)),
      .has_password = !admin.password.empty(),
  };
}

boost::json::value ToJSON(const AdminProfile& profile) {
  boost::json::object o;
  o["id"] = profile.id;
  o["name"] = profile.name;
  o["phone"] = profile.phone;
  o["role"] = profile.role;
  o["has_password"] = profile.has_password;
  return o;
}

}  // namespace vardelle::auth
