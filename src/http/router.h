#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "http/context.h"

namespace vardelle::http {

// Bodies of routes that declare no limit of their own are read up to this size.
inline constexpr std::size_t kDefaultBodyLimit = 1 << 20;

// How a route takes a body sent with a Content-Encoding.
struct BodyDecoding {
  // gzip (x-gzip) and deflate bodies are inflated as they arrive (see ParseContentEncoding);
  // body_limit then counts inflated bytes, and so does the body memory budget. A route
  // without it reads such a body as it came: its handler sees the compressed bytes.
  bool inflate = false;
  // Answers, in the handler's place, a body that could not be taken: kErrUnsupportedEncoding
  // (after the guards, the body unread), kErrCorruptBody, kErrTruncatedBody,
  // kErrInflatedTooLarge (inflating stopped at the limit) or kErrInflateFailed. Empty: the
  // server answers with the status alone (415, 400, 413, 500).
  std::function<void(Context&, const Error&)> refuse{};
};

struct RouteOptions {
  // Bytes of body read for this route; more sets Request::body_exceeded.
  std::size_t body_limit = kDefaultBodyLimit;
  // Handlers that never wait on storage may run on the network thread.
  bool blocking = true;
  // Routes that stream their body: makes the sink once the guards have passed (the request's
  // head is complete then); the body goes to the sink, within body_limit, instead of into
  // Request::body. Empty: the body is collected in Request::body.
  std::function<std::unique_ptr<BodySink>(const Context&)> body_sink{};
  BodyDecoding decode_body{};
};

class Router;

// A set of routes under one path prefix sharing middleware (run after the global middleware).
class Group {
 public:
  // A nested group: the prefix is appended, the middleware added after this group's.
  Group SubGroup(std::string_view prefix, HandlersChain middleware = {}) const;

  void Handle(Verb method, std::string_view path, HandlersChain handlers, RouteOptions options = {}) const;
  void GET(std::string_view path, HandlerFunc h, RouteOptions o = {}) const { Handle(Verb::get, path, {std::move(h)}, o); }
  void POST(std::string_view path, HandlerFunc h, RouteOptions o = {}) const { Handle(Verb::post, path, {std::move(h)}, o); }
  void PUT(std::string_view path, HandlerFunc h, RouteOptions o = {}) const { Handle(Verb::put, path, {std::move(h)}, o); }
  void DELETE_(std::string_view path, HandlerFunc h, RouteOptions o = {}) const { Handle(Verb::delete_, path, {std::move(h)}, o); }

 private:
  friend class Router;
  Group(Router& router, std::string prefix, HandlersChain middleware)
      : router_(&router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

  Router* router_;
  std::string prefix_;
  HandlersChain middleware_;
};

// A registered route as the router knows it, for those that label requests by route.
struct RouteInfo {
  Verb method;
  std::string pattern;  // as registered, with its `:name` segments
};

// What a request resolves to, decided from its method and path alone (before the body is read).
struct Match {
  enum class Kind { kRoute, kRedirect, kFallback };
  Kind kind = Kind::kFallback;
  const HandlersChain* chain = nullptr;  // route or fallback chain (global middleware included)
  RouteOptions options;
  std::vector<std::pair<std::string, std::string>> params;
  std::string location;     // kRedirect: the path to go to, percent-encoded, query not yet added
  unsigned redirect_status = 0;  // 301 for GET, 307 otherwise
};

// Maps method and decoded path to a handler chain: exact paths, `:name` segments, trailing-slash
// redirects, and a fallback chain for everything unmatched. Built once, then read-only.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global middleware, run for matched and unmatched requests alike (not for redirects).
  // Must be added before any route.
  void Use(HandlerFunc middleware);
  // The root group ("" prefix, no middleware of its own).
  Group Root() { return Group(*this, "", {}); }
  Group NewGroup(std::string_view prefix, HandlersChain middleware = {}) { return Group(*this, std::string(prefix), std::move(middleware)); }
  // The handler of unmatched requests.
  void NoRoute(HandlerFunc handler, RouteOptions options = {});

  // Resolves a method and decoded path: a route (with its parameters), a trailing-slash
  // redirect, or the fallback. Cheap: one hash lookup for exact paths, no allocation unless
  // the route has parameters.
  Match Find(Verb method, std::string_view path) const;
  // Runs a match against a request whose body has been read: writes the redirect (keeping
  // the request's query), or runs the chain.
  // `instead`, when set, takes the place of the route's handler (an answer for a body that
  // could not be read); the middleware and guards still run.
  void Serve(Context& ctx, Match& match, HandlerFunc instead = {}) const;
  // The same for a request whose body has not been read yet: writes the redirect, or runs the
  // chain up to, not including, the route's handler. True when the chain got there (no step
  // answered); the server then reads the body and calls ServeBody.
  bool ServeHead(Context& ctx, Match& match) const;
  // Runs a chain that ServeHead suspended, now that the body is read: the global middleware
  // again, around the handler (or around `instead`); the guards, which passed, not again.
  void ServeBody(Context& ctx, HandlerFunc instead = {}) const;
  // Whether the chain of a match has steps between the global middleware and the handler.
  bool HasGuards(const Match& match) const;
  // The largest body limit of any route, fallback included.
  std::size_t MaxBodyLimit() const { return max_body_limit_; }
  // Every route in the order of registration.
  std::vector<RouteInfo> Routes() const;

 private:
  friend class Group;
  struct Route;
  using Params = std::vector<std::pair<std::string, std::string>>;
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using PathMap = std::unordered_map<std::string, const Route*, PathHash, std::equal_to<>>;
  // The routes of one method.
  struct MethodTable {
    PathMap exact;     // routes without parameters, by path
    PathMap toggled;   // their paths with the trailing slash added or removed (redirects)
    std::vector<const Route*> patterned;  // routes with parameters, most specific first
  };

  void Add(Verb method, std::string path, HandlersChain handlers, RouteOptions options);
  void RebuildFallback();
  const MethodTable* Table(Verb method) const;
  void WriteRedirect(Context& ctx, const Match& match) const;

  HandlersChain global_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<MethodTable> tables_;  // indexed by verb
  HandlerFunc no_route_;
  HandlersChain fallback_;  // global middleware + no_route_
  RouteOptions fallback_options_;
  std::size_t max_body_limit_ = kDefaultBodyLimit;
};

}  // namespace vardelle::http
