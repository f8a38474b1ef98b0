/*
 * Converts a YAML document to a JSON value and serves the API description in that form. The parser
 * builds a node tree, a recursive walk turns it into JSON, and plain scalars get their type from
 * the first pattern that matches their text. The first error ends the whole conversion. The
 * endpoint does this work once at set-up and afterwards hands out the same finished text.
 */
#include "api/openapi.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include <boost/json/serialize.hpp>
#include <yaml-cpp/yaml.h>

namespace vardelle::api {
namespace {

namespace json = boost::json;

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// The core schema's plain scalars other than strings.
const std::regex kNull{"null|Null|NULL|~"};
const std::regex kTrue{"true|True|TRUE"};
const std::regex kFalse{"false|False|FALSE"};
const std::regex kDecimal{"[-+]?[0-9]+"};
const std::regex kOctal{"0o[0-7]+"};
const std::regex kHex{"0x[0-9a-fA-F]+"};
const std::regex kFloat{"[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?"};
const std::regex kInfOrNan{"[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"};

// A whole integer text in `base`, or a double when it does not fit 64 bits.
json::value integer(const std::string& digits, int base) {
  // strtoll sets errno on overflow but never clears it, so an old value would look like a failure
  // here.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(digits.c_str(), &end, base);
  if (errno == 0) return static_cast<std::int64_t>(v);
  errno = 0;
  const unsigned long long u = std::strtoull(digits.c_str(), &end, base);
  // Catches the upper half of the unsigned range, such as 9223372036854775808. The sign test is
  // needed because strtoull accepts a minus and wraps the value around instead of reporting an
  // error.
  if (errno == 0 && digits.front() != '-') return static_cast<std::uint64_t>(u);
  return std::strtod(digits.c_str(), nullptr);
}

Result<json::value> plainScalar(const std::string& s) {
  if (std::regex_match(s, kNull)) return json::value(nullptr);
  if (std::regex_match(s, kTrue)) return json::value(true);
  if (std::regex_match(s, kFalse)) return json::value(false);
  // Has to come before kFloat, which also matches "12" and would turn it into a double. Base 10 is
  // explicit, so "010" is ten, not eight.
  if (std::regex_match(s, kDecimal)) return integer(s, 10);
  // The prefix is cut off because strtoll does not know "0o": "0o17" becomes "17" in base 8, which
  // is 15.
  if (std::regex_match(s, kOctal)) return integer(s.substr(2), 8);
  if (std::regex_match(s, kHex)) return integer(s.substr(2), 16);
  if (std::regex_match(s, kFloat)) return json::value(std::strtod(s.c_str(), nullptr));
  if (std::regex_match(s, kInfOrNan)) return Error("yaml: " + s + " has no JSON form");
  return json::value(s);
}

Result<json::value> convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return json::value(nullptr);
    case YAML::NodeType::Scalar: {
      // "?" marks a plain scalar; quoted and block scalars carry "!".
      if (node.Tag() == "?") return plainScalar(node.Scalar());
      // Keeps quoted text a string: "true" or "1.0" in quotes must not become a boolean or a
      // number. A scalar with some other tag falls through and is typed by its text alone.
      if (node.Tag() == "!" || node.Tag() == kStrTag) return json::value(node.Scalar());
      return plainScalar(node.Scalar());
    }
    case YAML::NodeType::Sequence: {
      json::array out;
      out.reserve(node.size());
      for (const YAML::Node& item : node) {
        // Leaves the function with the item's error, so a partly filled array is never returned.
        VARDELLE_ASSIGN_OR_RETURN(json::value v, convert(item));
        out.push_back(std::move(v));
      }
      return json::value(std::move(out));
    }
    case YAML::NodeType::Map: {
      json::object out;
      out.reserve(node.size());
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) {
          // The parser counts lines from zero.
          return Error("yaml: line " + std::to_string(entry.first.Mark().line + 1) + ": a mapping key must be a scalar");
        }
        VARDELLE_ASSIGN_OR_RETURN(json::value v, convert(entry.second));
        // Keys stay text whatever they look like, so a response code written as 200: becomes the
        // member "200". A repeated key overwrites the earlier value.
        out[entry.first.Scalar()] = std::move(v);
      }
      return json::value(std::move(out));
    }
  }
  return Error("yaml: unknown node type");
}

}  // namespace

Result<json::value> YamlToJson(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    // The parser reports syntax errors by throwing; callers here expect a Result.
    return Error(std::string("yaml: ") + e.what());
  }
  return convert(root);
}

http::HandlerFunc OpenApiDocument(const common::EmbeddedTree& docs) {
  const common::EmbeddedFile* file = docs.Find(kOpenApiFile);
  if (file == nullptr) throw std::runtime_error("openapi: " + std::string(kOpenApiFile) + " is not built in");
  Result<json::value> doc = YamlToJson(file->data);
  if (!doc.ok()) throw std::runtime_error("openapi: " + doc.error().message());
  // Shared, so that copies of the handler use one text. The handler keeps no reference to the
  // tree.
  auto text = std::make_shared<const std::string>(json::serialize(*doc));
  return [text](http::Context& ctx) {
    // Changes only with a new build; cheap to fetch again.
    ctx.response().headers().set("Cache-Control", "no-cache");
    ctx.Data(200, "application/json; charset=utf-8", *text);
  };
}

}  // namespace vardelle::api
