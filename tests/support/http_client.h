#pragma once

// A small synchronous HTTP/1.1 client for tests.
//
//   HttpClient client("127.0.0.1", port);                  // or {.tls = true}
//   HttpResponse r = client.Request("POST", "/api/v1/events", body, {{"X-App-Key", key}});
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
//
// Requests share one keep-alive connection, opened on first use and again after the server
// closed it (a request that fails on a reused connection before any answer byte is retried once
// on a new one). TLS does not verify the certificate. Failures to connect, send or read throw
// std::runtime_error, which fails the calling test with the reason.
//
// For malformed requests, Raw sends bytes as they are on a connection of its own and returns
// everything read until the server closes or the time runs out; RawConnection does the same
// step by step (send a head, wait for "100 Continue", send the body).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

namespace vardelle::testing {

struct HttpClientOptions {
  bool tls = false;
  // Limit for connecting and for each request's exchange.
  std::chrono::milliseconds timeout{10000};
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  unsigned status = 0;
  boost::beast::http::fields headers;
  std::string body;

  // The first header of that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// What a raw exchange read, and whether the server closed the connection (end of stream or
// reset) rather than the time running out.
struct RawResult {
  std::string data;
  bool closed = false;
};

class HttpClient {
 public:
  HttpClient(std::string host, std::uint16_t port, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads its answer. Host is set from the client, Content-Length from the
  // body (and 0 for POST, PUT and PATCH without one); `headers` are added last and override.
  // The body of an answer to HEAD is not read.
  HttpResponse Request(std::string_view method, std::string_view target, std::string_view body = {},
                       const HttpHeaders& headers = {});

  // Sends `bytes` on a new connection and reads until the server closes it or `wait` passes.
  RawResult Raw(std::string_view bytes, std::chrono::milliseconds wait = std::chrono::seconds(2)) const;

  // Connections opened so far by Request (1 after any number of reused requests).
  int connections_opened() const;
  // Whether Request currently holds an open connection (false after an answer that closed it).
  bool connected() const;
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One raw connection driven step by step.
class RawConnection {
 public:
  // Connects (and shakes hands for TLS); throws std::runtime_error on failure.
  RawConnection(const std::string& host, std::uint16_t port, HttpClientOptions options = {});
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends `bytes`; false when the connection failed (for example the server reset it).
  bool Send(std::string_view bytes);
  // Closes the sending side (the server then sees the end of the request stream).
  void ShutdownSend();
  // Reads until everything received so far contains `text`, the server closes, or `wait`
  // passes; returns everything received so far.
  const std::string& ReadUntil(std::string_view text, std::chrono::milliseconds wait);
  // Reads until the server closes or `wait` passes; returns everything received so far.
  const std::string& ReadAll(std::chrono::milliseconds wait);
  const std::string& received() const;
  // The server ended the connection (end of stream or reset).
  bool closed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The complete answers found one after another in `bytes` (as read by Raw); stops at the first
// one that is incomplete or malformed. Answers are read by Content-Length or chunked coding;
// `head_request` says the answers carry no body.
std::vector<HttpResponse> ParseResponses(std::string_view bytes, bool head_request = false);

// `body` in chunked transfer coding, in chunks of `piece` bytes, with the last chunk.
std::string Chunked(const std::string& body, std::size_t piece);

}  // namespace vardelle::testing
