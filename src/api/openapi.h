#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "common/embedded_files.h"
#include "common/result.h"
#include "http/context.h"

namespace vardelle::api {

// The name of the API description in the tree built from docs/.
inline constexpr std::string_view kOpenApiFile = "openapi.yaml";

// A YAML document as JSON, with plain scalars typed after the YAML 1.2 core schema (as the
// usual OpenAPI tools read the file): null, true/false, integers (decimal, 0o, 0x) and
// decimal floats; quoted, block and !!str scalars are strings. Fails on mapping keys that
// are not scalars, on .inf and .nan (JSON has no such numbers) and on a syntax error.
Result<boost::json::value> YamlToJson(std::string_view yaml);

// GET /admin/api/openapi.json: the description of the API as JSON, converted once from the
// YAML file `kOpenApiFile` of `docs`. Throws std::runtime_error at set-up when the file is
// missing or does not convert (a build that ships a broken description must not start).
http::HandlerFunc OpenApiDocument(const common::EmbeddedTree& docs);

}  // namespace vardelle::api
