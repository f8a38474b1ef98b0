#include "api/console.h"

#include <string>
#include <string_view>

#include "http/static_files.h"

namespace vardelle::api {
namespace {

constexpr std::string_view kAssetsPrefix = "/assets/";

bool Exists(const common::EmbeddedTree& tree, std::string_view path) {
  if (path.size() < 2 || path[0] != '/') return false;
  const std::string_view name = path.substr(1);
  if (!http::IsCleanPath(name)) return false;
  return tree.Find(name) != nullptr || tree.IsDirectory(name);
}

}  // namespace

http::HandlerFunc Console(const common::EmbeddedTree& tree) {
  return [&tree](http::Context& ctx) {
    const std::string& path = ctx.path();
    if (path != "/" && Exists(tree, path)) {
      // Hashed names change with every build, so their contents never do.
      if (path.size() >= kAssetsPrefix.size() && path.starts_with(kAssetsPrefix)) {
        ctx.response().headers().set("Cache-Control", "public, max-age=31536000, immutable");
      }
      http::ServeEmbedded(ctx, tree, path);
      return;
    }
    // Everything else is a route of the console itself: the start page, always revalidated.
    ctx.response().headers().set("Cache-Control", "no-cache");
    ctx.request().path.assign(1, '/');  // not = "/": g++ 12 -O2 warns falsely (-Wrestrict)
    http::ServeEmbedded(ctx, tree, "/");
  };
}

}  // namespace vardelle::api
