// The YAML-to-JSON conversion behind /admin/api/openapi.json, and the built-in description.
#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/openapi.h"
#include "common/embedded_files.h"

namespace vardelle::api {
namespace {

namespace json = boost::json;

// Scalars are typed as the JSON-reading OpenAPI tools type them (YAML 1.2 core schema): a
// version or a pattern that yaml-cpp would leave untyped must not change type on the way.
TEST(YamlToJson, TypesScalarsAfterTheCoreSchema) {
  // The rows compare JSON values, not text, so the json column is just a readable way to write the
  // expected value.
  struct Case {
    const char* yaml;
    const char* json;
  };
  // Quotes or a !!str tag keep a scalar a string whatever it looks like: '1' stays text while a
  // plain 1 is a number. Octal needs the 0o prefix, so 0o17 is 15 but 017 is decimal 17.
  // 18446744073709551615 still fits 64 unsigned bits; 99999999999999999999 does not and turns into
  // the double 1E20.
  const Case cases[] = {
      {"a: 1", R"({"a":1})"},
      {"a: -17", R"({"a":-17})"},
      {"a: '1'", R"({"a":"1"})"},
      {"a: \"3.1.0\"", R"({"a":"3.1.0"})"},
      {"a: 3.1.0", R"({"a":"3.1.0"})"},
      {"a: 2.5", R"({"a":2.5E0})"},
      {"a: 1e3", R"({"a":1E3})"},
      {"a: 0x1F", R"({"a":31})"},
      {"a: 0o17", R"({"a":15})"},
      {"a: 017", R"({"a":17})"},
      {"a: true", R"({"a":true})"},
      {"a: False", R"({"a":false})"},
      {"a: yes", R"({"a":"yes"})"},
      {"a: on", R"({"a":"on"})"},
      {"a: ~", R"({"a":null})"},
      {"a: null", R"({"a":null})"},
      {"a:", R"({"a":null})"},
      {"a: 'null'", R"({"a":"null"})"},
      {"a: !!str 12", R"({"a":"12"})"},
      {"a: ^[0-9]+$", R"({"a":"^[0-9]+$"})"},
      {"a: 13800000000", R"({"a":13800000000})"},
      {"a: 99999999999999999999", R"({"a":1E20})"},
      {"a: 18446744073709551615", R"({"a":18446744073709551615})"},
      {"a: |\n  line one\n  line two\n", R"({"a":"line one\nline two\n"})"},
      {"a: >-\n  folded\n  text\n", R"({"a":"folded text"})"},
      {"a: 权限不足", R"({"a":"权限不足"})"},
      {"'200': x\n404: y", R"({"200":"x","404":"y"})"},
      {"a: [1, '2', {b: c}]", R"({"a":[1,"2",{"b":"c"}]})"},
      {"base: &b {x: 1}\ncopy: *b", R"({"base":{"x":1},"copy":{"x":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<json::value> got = YamlToJson(c.yaml);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Equality ignores key order but not the kind of number: a double never equals an integer
    // here, so 1e3 has to arrive as a double.
    EXPECT_EQ(*got, json::parse(c.json)) << json::serialize(*got);
  }
}

TEST(YamlToJson, RefusesWhatJsonCannotHold) {
  // JSON has no infinity or NaN and no key that is a sequence, so the first four rows parse as
  // YAML but cannot be converted. The last two fail earlier, on an unclosed bracket and an
  // unclosed quote.
  const char* cases[] = {
      "a: .inf",
      "a: -.Inf",
      "a: .nan",
      "? [1, 2]\n: x",
      "a: [1, 2",
      "a: 'open",
  };
  for (const char* yaml : cases) {
    SCOPED_TRACE(yaml);
    Result<json::value> got = YamlToJson(yaml);
    ASSERT_FALSE(got.ok());
    // Parser errors and conversion refusals must carry the same prefix.
    EXPECT_TRUE(got.error().message().starts_with("yaml: ")) << got.error().message();
  }
}

// The description built into the executable is the repository's file, and it converts.
TEST(OpenApiDocument, BuiltInDescriptionConverts) {
  const common::EmbeddedFile* file = embedded::kApiDocs.Find(kOpenApiFile);
  ASSERT_NE(file, nullptr);
  Result<json::value> doc = YamlToJson(file->data);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  ASSERT_TRUE(doc->is_object());
  // The version has two dots, so it must have stayed a string.
  EXPECT_EQ(doc->at("openapi"), "3.1.0");
  EXPECT_TRUE(doc->at("paths").is_object());
  EXPECT_FALSE(doc->at("paths").as_object().empty());
}

}  // namespace
}  // namespace vardelle::api
