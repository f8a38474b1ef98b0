// docs/openapi.yaml against the route table of the running service, and its JSON form served
// at /admin/api/openapi.json.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <boost/json/parse.hpp>

#include "api/openapi.h"
#include "http/router.h"
#include "support/service.h"

namespace vardelle::api {
namespace {

namespace json = boost::json;
using testing::TestService;

using Route = std::pair<std::string, std::string>;  // method in upper case, path as routed

// Reads from the source tree named at build time, so the working directory does not matter. A path
// that cannot be opened gives an empty string, not an error.
std::string ReadRepoFile(const std::string& relative) {
  std::ifstream in(std::string(VARDELLE_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An OpenAPI path template as the router writes it: "{id}" segments become ":id".
std::string RouterPath(std::string_view templated) {
  std::string out;
  for (std::size_t i = 0; i < templated.size(); ++i) {
    if (templated[i] == '{') {
      // Needs a matching '}' for each '{'. In "/admins/{id}/role" the brace is at 8 and its
      // partner at 11, so two characters from 9 are taken, ":id" is written, and the loop goes on
      // after 11.
      const std::size_t close = templated.find('}', i);
      out += ':';
      out += templated.substr(i + 1, close - i - 1);
      i = close;
    } else {
      out += templated[i];
    }
  }
  return out;
}

std::set<Route> DocumentedRoutes(const json::value& doc) {
  static const std::set<std::string> kMethods = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
  std::set<Route> routes;
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& [method, operation] : item.as_object()) {
      // A path item may also hold members such as "parameters" or "summary", which are no
      // operations and would otherwise count as routes.
      if (!kMethods.contains(std::string(method))) continue;
      std::string upper(method);
      // The router's side of the comparison has method names in upper case. The cast to unsigned
      // char keeps std::toupper defined for any byte.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      routes.emplace(upper, RouterPath(path));
    }
  }
  return routes;
}

std::string List(const std::set<Route>& routes) {
  std::string out;
  for (const auto& [method, path] : routes) out += "\n  " + method + " " + path;
  return out.empty() ? " none" : out;
}

class OpenApiTest : public ::testing::Test {
 protected:
  // Builds a whole service for each test, so the route table compared is the one requests go
  // through.
  TestService svc_;
};

TEST_F(OpenApiTest, DescribesExactlyTheRouteTable) {
  Result<json::value> doc = YamlToJson(ReadRepoFile("docs/openapi.yaml"));
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  const std::set<Route> documented = DocumentedRoutes(*doc);

  std::set<Route> routed;
  for (const http::RouteInfo& r : svc_.services().router().Routes()) {
    routed.emplace(std::string(boost::beast::http::to_string(r.method)), r.pattern);
  }

  // The two differences are taken separately, so that a failure tells a route without a
  // description from a description without a route.
  std::set<Route> undocumented, unrouted;
  for (const Route& r : routed) if (!documented.contains(r)) undocumented.insert(r);
  for (const Route& r : documented) if (!routed.contains(r)) unrouted.insert(r);
  EXPECT_TRUE(undocumented.empty()) << "routes missing from docs/openapi.yaml:" << List(undocumented);
  EXPECT_TRUE(unrouted.empty()) << "described in docs/openapi.yaml but not in the route table:" << List(unrouted);
}

// Tools fetch the description without a token, and get what the repository's file says.
TEST_F(OpenApiTest, ServesTheDescriptionAsJsonWithoutToken) {
  auto r = svc_.client().Request("GET", "/admin/api/openapi.json");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  boost::system::error_code ec;
  json::value served = json::parse(r.body, ec);
  ASSERT_FALSE(ec) << r.body.substr(0, 200);
  Result<json::value> doc = YamlToJson(ReadRepoFile("docs/openapi.yaml"));
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  // Boost.JSON compares objects without regard to member order, so only content counts here.
  EXPECT_EQ(served, *doc);
  EXPECT_EQ(served.at("openapi"), "3.1.0");
  EXPECT_TRUE(served.at("paths").as_object().contains("/admin/api/openapi.json"));
}

}  // namespace
}  // namespace vardelle::api
