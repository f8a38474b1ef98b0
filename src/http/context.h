#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/value.hpp>

namespace vardelle::http {

using Verb = boost::beast::http::verb;
using Fields = boost::beast::http::fields;

// Takes a request body piece by piece as it arrives, for routes that must not hold a large body
// in memory (uploads). Called on the connection's network thread: each call must be short.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The next bytes of the body. False stops the reading: the rest of the body is not read, the
  // connection closes after the answer, and the handler learns why from the sink itself.
  virtual bool Write(std::string_view bytes) = 0;
  // Called once after the last byte of a complete body; not called when the body was cut
  // short, exceeded the route's limit or was refused by Write.
  virtual void Finish() = 0;
  // Bytes of the body the sink keeps in memory (not those it passed on, to a file say). Read
  // after each Write: the server counts them against its body memory budget until the request
  // ends, so a sink that keeps what it is given cannot hold more than a collected body could.
  virtual std::size_t memory_bytes() const { return 0; }
};

// What the server read off the wire for one request.
struct Request {
  Verb method = Verb::unknown;
  std::string method_text;  // as received, also for unknown methods
  std::string target;       // request target as received
  std::string path;         // percent-decoded path, without the query
  std::string raw_query;    // without the '?'; empty if none
  unsigned version = 11;    // 10 or 11
  Fields headers;
  // The body, at most the route's body limit; `body_exceeded` tells that more bytes followed
  // (they were not read, and the connection closes after the answer).
  std::string body;
  bool body_exceeded = false;
  // Routes with a body sink: the sink that received the body (Request::body stays empty).
  std::unique_ptr<BodySink> sink;
  boost::asio::ip::address peer;
  bool tls = false;
};

// The answer being built. Handlers fill it; the server sends it once the chain has returned.
class Response {
 public:
  unsigned status() const { return status_; }
  void set_status(unsigned status) { status_ = status; }
  Fields& headers() { return headers_; }
  const Fields& headers() const { return headers_; }

  // The body bytes. A static body points at storage that outlives the request (built-in files).
  std::string_view body() const { return static_body_ ? *static_body_ : std::string_view(body_); }
  void SetBody(std::string body) {
    body_ = std::move(body);
    static_body_.reset();
  }
  void SetStaticBody(std::string_view body) {
    body_.clear();
    static_body_ = body;
  }
  bool has_static_body() const { return static_body_.has_value(); }

  // True once a handler chose a status or body.
  bool written() const { return written_; }
  void MarkWritten() { written_ = true; }

  // Send the head only (HEAD requests); Content-Length still describes the full body.
  bool head_only = false;
  // Close the connection after this answer.
  bool close = false;

  // Clears everything, for the recovery step.
  void Reset() { *this = Response(); }

 private:
  unsigned status_ = 200;
  Fields headers_;
  std::string body_;
  std::optional<std::string_view> static_body_;
  bool written_ = false;
};

// How Unescape treats '+': kept in paths, a space in query strings.
enum class Decoding { kPath, kQuery };

// Percent-decodes `text`; nullopt when a '%' is not followed by two hexadecimal digits.
std::optional<std::string> Unescape(std::string_view text, Decoding mode);

// Context::route() of a request that matched no route.
inline constexpr std::size_t kNoRoute = static_cast<std::size_t>(-1);

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// One request on its way through the middleware chain. Not shared between threads.
class Context {
 public:
  explicit Context(Request request) : request_(std::move(request)) {}

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  Response& response() { return response_; }
  const Response& response() const { return response_; }

  Verb method() const { return request_.method; }
  const std::string& path() const { return request_.path; }
  const std::string& raw_query() const { return request_.raw_query; }
  // The first header of that name, or empty.
  std::string_view Header(std::string_view name) const;
  // The position of the matched route in Router::Routes(), or kNoRoute (the fallback).
  std::size_t route() const { return route_; }
  // A `:name` segment of the matched route, or empty.
  std::string_view Param(std::string_view name) const;
  // The first value of a query parameter, decoded; nullopt when the key is absent.
  std::optional<std::string> Query(std::string_view key) const;

  // The client's IP address as text (peer, or what a trusted proxy reported).
  const std::string& ClientIP() const { return client_ip_; }
  void SetClientIP(std::string ip) { client_ip_ = std::move(ip); }

  // Runs the rest of the chain; returns when it has finished, or when the chain was suspended.
  void Next();
  // True when the chain stopped before its last step (the route's handler) because the body has
  // not been read yet; the server runs the chain again once it has. A step that wraps Next()
  // leaves its after-work (logging, compression) to that second run.
  bool Suspended() const { return suspended_; }
  // True in the second run of a suspended chain.
  bool Resumed() const { return resumed_; }
  // Stops the chain after the current step.
  void Abort() { index_ = kAborted; }
  bool IsAborted() const { return index_ == kAborted; }

  // Per-request values set by guards (for example the admin identity).
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  template <typename T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Writers: each sets status, Content-Type and body.
  void Data(unsigned status, std::string_view content_type, std::string body);
  void JSON(unsigned status, const boost::json::value& value);
  // Status only, empty body.
  void Status(unsigned status);

  // For the router: installs the chain, the route parameters and the route's position.
  void Start(const HandlersChain* chain, std::vector<std::pair<std::string, std::string>> params,
             std::size_t route = kNoRoute);
  // For the router: the next Next() suspends the chain before its last step.
  void SuspendBeforeLast() { suspend_before_last_ = true; }
  // For the router: after a suspension, runs the chain again from its start, skipping the steps
  // from `skip_from` up to the last one (the guards, which passed in the first run). `instead`,
  // when set, takes the last step's place (an answer for a body that could not be read).
  void Restart(std::size_t skip_from, HandlerFunc instead = {});

  std::chrono::steady_clock::time_point received_at() const { return received_at_; }

 private:
  static constexpr std::size_t kAborted = static_cast<std::size_t>(-1) / 2;

  Request request_;
  Response response_;
  std::string client_ip_;
  const HandlersChain* chain_ = nullptr;
  std::size_t index_ = 0;
  bool suspend_before_last_ = false;
  bool suspended_ = false;
  bool resumed_ = false;
  std::size_t skip_from_ = 0;
  std::size_t skip_to_ = 0;
  HandlerFunc instead_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::size_t route_ = kNoRoute;
  std::vector<std::pair<std::string, std::any>> values_;
  std::chrono::steady_clock::time_point received_at_ = std::chrono::steady_clock::now();
};

}  // namespace vardelle::http
