#pragma once

#include "common/embedded_files.h"
#include "http/context.h"

namespace vardelle::api {

// The handler of unmatched requests: a file of the console tree when the path names one
// (hashed assets cached for a year), the start page for every other path so that the
// console's own routes survive a reload.
http::HandlerFunc Console(const common::EmbeddedTree& tree);

}  // namespace vardelle::api
