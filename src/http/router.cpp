/*
 * Compiles route patterns into lookup tables, one per verb, and runs the handler chain that a
 * request resolves to. Add parses a pattern, stores the route in routes_ and puts plain pointers
 * to it in the tables that Find searches. A match points to a chain inside the router, so the
 * router must outlive it. Requests then go through Serve, or through ServeHead and, if that
 * returns true, ServeBody on the same context. Global middleware comes first, because each route
 * copies it when added.
 */
#include "http/router.h"

#include <algorithm>
#include <stdexcept>

#include "http/paths.h"

namespace vardelle::http {

namespace {

// A path split at its trailing slash: "/a/b/" is body "/a/b" with the slash; "/" stays whole
// so that the root has no slash-less twin.
struct SplitPath {
  // A view into the path that was split, so that string must outlive it.
  std::string_view body;
  bool trailing_slash = false;
};

SplitPath Split(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') return {path.substr(0, path.size() - 1), true};
  return {path, false};
}

// Adds or removes one trailing slash: "/a" becomes "/a/" and "/a/" becomes "/a". Callers keep "/"
// out, since it would become "//".
std::string Toggled(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
  std::string out;
  out.reserve(path.size() + 1);
  out.append(path);
  out.push_back('/');
  return out;
}

HandlersChain Concat(const HandlersChain& a, const HandlersChain& b) {
  HandlersChain out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Works in a single pass over the input, so the "&" of an entity it has just written is not
// escaped again.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// A pattern in parsed form with its complete chain. Each one is allocated on its own, so its
// address holds while routes_ grows and the tables can point to it.
struct Router::Route {
  struct Segment {
    std::string text;  // literal text, or the parameter name without ':'
    bool param = false;
  };

  std::string pattern;
  Verb method = Verb::unknown;
  std::vector<Segment> segments;  // of the pattern's body, after its leading '/'
  bool trailing_slash = false;
  bool has_params = false;
  HandlersChain chain;
  RouteOptions options;

  // Whether the body of a request path (leading '/', trailing slash split off) has this
  // pattern's segments. Allocates nothing.
  bool Fits(std::string_view body) const {
    if (body.empty() || body.front() != '/') return false;
    std::size_t pos = 1;
    // Walks pattern and body together. For "/users/:id" and body "/users/42", "users" ends at 6
    // and "42" runs from 7 to the end at 9. "/users" fails because a segment is still due, and
    // "/users/42/x" because a slash follows the last one.
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const bool last = i + 1 == segments.size();
      std::size_t end = body.find('/', pos);
      if (end == std::string_view::npos) {
        if (!last) return false;
        end = body.size();
      } else if (last) {
        return false;
      }
      const std::string_view seg = body.substr(pos, end - pos);
      // A parameter takes any text but the empty one, so "/:id" does not fit the request "/".
      if (segments[i].param ? seg.empty() : seg != segments[i].text) return false;
      pos = end + 1;
    }
    return true;
  }

  // The parameters of a body that Fits.
  Params Capture(std::string_view body) const {
    Params out;
    // Repeats the walk of Fits without its checks, so calling it on a body that does not fit would
    // give wrong values or run past the end.
    std::size_t pos = 1;
    for (const Segment& s : segments) {
      std::size_t end = body.find('/', pos);
      if (end == std::string_view::npos) end = body.size();
      if (s.param) out.emplace_back(s.text, std::string(body.substr(pos, end - pos)));
      pos = end + 1;
    }
    return out;
  }

  // Orders candidates so that, segment by segment, literals are tried before parameters.
  static bool MoreSpecific(const Route* a, const Route* b) {
    const std::size_t n = std::min(a->segments.size(), b->segments.size());
    for (std::size_t i = 0; i < n; ++i) {
      // The first segment that differs in kind decides: "/a/:x" goes before "/:y/b", so "/a/b"
      // reaches "/a/:x". Literal texts are not compared, as two different literals in one place
      // can't both fit a path.
      if (a->segments[i].param != b->segments[i].param) return !a->segments[i].param;
    }
    return a->segments.size() < b->segments.size();
  }

  // Whether both patterns accept exactly the same paths.
  bool SameShape(const Route& o) const {
    if (trailing_slash != o.trailing_slash || segments.size() != o.segments.size()) return false;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      // Parameter names are left out of the comparison: "/u/:id" and "/u/:name" have the same
      // shape, and the second could never be reached.
      if (segments[i].param != o.segments[i].param) return false;
      if (!segments[i].param && segments[i].text != o.segments[i].text) return false;
    }
    return true;
  }
};

Group Group::SubGroup(std::string_view prefix, HandlersChain middleware) const {
  // Prefixes are joined as plain text with no slash put in: "/api" and "/v1" give "/api/v1", but
  // "/api" and "v1" give "/apiv1".
  return Group(*router_, prefix_ + std::string(prefix), Concat(middleware_, middleware));
}

void Group::Handle(Verb method, std::string_view path, HandlersChain handlers,
                   RouteOptions options) const {
  // Group middleware goes before the handlers here, and Add puts the global middleware before
  // both. The resulting order is global, outer group, inner group, handlers.
  router_->Add(method, prefix_ + std::string(path), Concat(middleware_, handlers), options);
}

// Verbs serve directly as indexes, so the vector needs one slot more than the value of unlink.
Router::Router() : tables_(static_cast<std::size_t>(Verb::unlink) + 1) {
  no_route_ = [](Context& ctx) { ctx.Data(404, "text/plain", "404 page not found"); };
  RebuildFallback();
}

Router::~Router() = default;

void Router::Use(HandlerFunc middleware) {
  // Routes already added would lack the new step in their copied chains, while ServeBody and
  // HasGuards count on every chain beginning with exactly global_.size() global steps.
  if (!routes_.empty()) throw std::logic_error("router: global middleware added after a route");
  global_.push_back(std::move(middleware));
  RebuildFallback();
}

void Router::NoRoute(HandlerFunc handler, RouteOptions options) {
  no_route_ = std::move(handler);
  fallback_options_ = options;
  RebuildFallback();
}

void Router::RebuildFallback() {
  fallback_ = Concat(global_, {no_route_});
  // The maximum is computed afresh each time, starting from the fallback's limit, so it can also
  // go down when NoRoute sets a smaller one.
  max_body_limit_ = fallback_options_.body_limit;
  for (const auto& r : routes_) max_body_limit_ = std::max(max_body_limit_, r->options.body_limit);
}

const Router::MethodTable* Router::Table(Verb method) const {
  const auto i = static_cast<std::size_t>(method);
  return i < tables_.size() ? &tables_[i] : nullptr;
}

void Router::Add(Verb method, std::string path, HandlersChain handlers, RouteOptions options) {
  const auto index = static_cast<std::size_t>(method);
  if (method == Verb::unknown || index >= tables_.size()) {
    throw std::logic_error("router: route for an unknown method: " + path);
  }
  if (path.empty() || path.front() != '/') {
    throw std::logic_error("router: path must begin with '/': " + path);
  }

  auto route = std::make_unique<Route>();
  route->pattern = path;
  route->method = method;
  const SplitPath split = Split(path);
  route->trailing_slash = split.trailing_slash;
  // Drops the leading slash: "/users/:id/" has body "/users/:id" and leaves "users/:id" to parse.
  // The root's body is "/" alone, which gives no segments.
  std::string_view rest = split.body.substr(1);
  if (split.body.size() > 1) {
    while (true) {
      const std::size_t slash = rest.find('/');
      const std::string_view seg = rest.substr(0, slash);
      Route::Segment s;
      if (!seg.empty() && seg.front() == ':') {
        s.param = true;
        s.text = std::string(seg.substr(1));
        if (s.text.empty()) throw std::logic_error("router: unnamed parameter in " + path);
        for (const auto& other : route->segments) {
          if (other.param && other.text == s.text) {
            throw std::logic_error("router: parameter '" + s.text + "' twice in " + path);
          }
        }
        route->has_params = true;
      } else {
        // A colon is accepted only at the start of a segment, so "/files/v:n" throws instead of
        // being taken as literal text.
        if (seg.find(':') != std::string_view::npos) {
          throw std::logic_error("router: a parameter must be a whole segment: " + path);
        }
        s.text = std::string(seg);
      }
      route->segments.push_back(std::move(s));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  route->chain = Concat(global_, handlers);
  route->options = options;

  MethodTable& table = tables_[index];
  // The tables get this plain pointer before routes_ takes ownership below. A conflicting or
  // duplicate route throws without having entered them, so they keep no pointer to the route
  // destroyed on the way out.
  const Route* r = route.get();
  if (r->has_params) {
    for (const Route* other : table.patterned) {
      if (other->SameShape(*r)) {
        throw std::logic_error("router: " + path + " conflicts with " + other->pattern);
      }
    }
    table.patterned.push_back(r);
    // Sorting after each insertion lets Find stop at the first fit. Being stable, it keeps
    // patterns of equal rank in registration order.
    std::stable_sort(table.patterned.begin(), table.patterned.end(), &Route::MoreSpecific);
  } else {
    if (!table.exact.emplace(path, r).second) {
      throw std::logic_error("router: duplicate route " + path);
    }
    // Registering "/a" files "/a/" here, so a request for "/a/" finds the route it should be
    // redirected to.
    if (path != "/") table.toggled.emplace(Toggled(path), r);
  }
  routes_.push_back(std::move(route));
  // The new route may raise the largest body limit.
  RebuildFallback();
}

Match Router::Find(Verb method, std::string_view path) const {
  Match m;
  // The result starts out as the fallback, so returning early at any point below yields a usable
  // match.
  m.chain = &fallback_;
  m.options = fallback_options_;
  const MethodTable* table = Table(method);
  if (table == nullptr) return m;

  // Exact paths go first, so "/users/me" wins over "/users/:id" whichever was added first.
  if (auto it = table->exact.find(path); it != table->exact.end()) {
    m.kind = Match::Kind::kRoute;
    m.chain = &it->second->chain;
    m.options = it->second->options;
    return m;
  }
  const SplitPath split = Split(path);
  for (const Route* r : table->patterned) {
    // Fits sees only the body, so the trailing slash has to be compared separately.
    if (r->trailing_slash == split.trailing_slash && r->Fits(split.body)) {
      m.kind = Match::Kind::kRoute;
      m.chain = &r->chain;
      m.options = r->options;
      m.params = r->Capture(split.body);
      return m;
    }
  }

  // The same path with the trailing slash added or removed.
  const Route* target = nullptr;
  if (path.size() > 1) {
    if (auto it = table->toggled.find(path); it != table->toggled.end()) {
      target = it->second;
    } else {
      for (const Route* r : table->patterned) {
        // The slash must differ this time: with "/users/:id" registered, "/users/42/" splits into
        // body "/users/42" plus a slash, fits, and is redirected to "/users/42".
        if (r->trailing_slash != split.trailing_slash && r->Fits(split.body)) {
          target = r;
          break;
        }
      }
    }
  }
  if (target == nullptr) return m;
  m.kind = Match::Kind::kRedirect;
  // A redirect has no chain, so whoever runs a match has to look at its kind first; Serve and
  // ServeHead do.
  m.chain = nullptr;
  m.options = target->options;
  // No handler runs for a redirect, so the target route's need for a blocking thread doesn't
  // apply.
  m.options.blocking = false;
  // The path arrives decoded and must be encoded again for the header: "/a b/" becomes "/a%20b".
  m.location = EscapePath(Toggled(path));
  // Clients may change the method to GET after a 301, whereas 307 makes them repeat the same
  // method and body.
  m.redirect_status = method == Verb::get ? 301 : 307;
  return m;
}

void Router::WriteRedirect(Context& ctx, const Match& match) const {
  std::string location = match.location;
  if (!ctx.raw_query().empty()) {
    location.push_back('?');
    location.append(ctx.raw_query());
  }
  Response& res = ctx.response();
  res.set_status(match.redirect_status);
  res.headers().set("Location", location);
  const Verb method = ctx.method();
  if (method == Verb::get || method == Verb::head) {
    const char* text = match.redirect_status == 301 ? "Moved Permanently" : "Temporary Redirect";
    res.headers().set("Content-Type", "text/html; charset=utf-8");
    // The location now includes the query as sent, where "&" is common, so it is escaped for the
    // attribute.
    res.SetBody("<a href=\"" + HtmlEscape(location) + "\">" + text + "</a>.\n\n");
  } else {
    res.SetBody({});
  }
  if (method == Verb::head) res.head_only = true;
  res.MarkWritten();
}

void Router::Serve(Context& ctx, Match& match, HandlerFunc instead) const {
  if (match.kind == Match::Kind::kRedirect) {
    WriteRedirect(ctx, match);
    return;
  }
  const HandlersChain* chain = match.chain != nullptr ? match.chain : &fallback_;
  // The parameters are moved out, so a match can be run only once.
  ctx.Start(chain, std::move(match.params));
  // The full chain length keeps the guards in the run; ServeBody passes the number of global steps
  // instead to leave them out.
  if (instead) ctx.Restart(chain->size(), std::move(instead));
  ctx.Next();
}

bool Router::ServeHead(Context& ctx, Match& match) const {
  if (match.kind == Match::Kind::kRedirect) {
    WriteRedirect(ctx, match);
    return false;
  }
  ctx.Start(match.chain != nullptr ? match.chain : &fallback_, std::move(match.params));
  // The stopping point has to be set before Next, or the handler would run without its body.
  ctx.SuspendBeforeLast();
  ctx.Next();
  return ctx.Suspended();
}

void Router::ServeBody(Context& ctx, HandlerFunc instead) const {
  ctx.Restart(global_.size(), std::move(instead));
  ctx.Next();
}

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back({.method = r->method, .pattern = r->pattern});
  return out;
}

bool Router::HasGuards(const Match& match) const {
  if (match.kind == Match::Kind::kRedirect) return false;
  const HandlersChain* chain = match.chain != nullptr ? match.chain : &fallback_;
  // A chain is the global steps, then guards, then one handler. With two global steps, a size of 3
  // means no guards and 4 means one. The fallback chain has none by construction.
  return chain->size() > global_.size() + 1;
}

}  // namespace vardelle::http
