#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "config/config.h"
#include "support/process.h"

// A MariaDB and a Redis server of a test's own, on free loopback ports and in a temporary
// directory, for tests that kill, freeze and restart them: the shared test servers must not
// see such faults while other tests use them.
namespace vardelle::testing {

class PrivateMariaDB {
 public:
  // Initialises a data directory, starts the server and creates a user allowed to create
  // databases; throws std::runtime_error when any step fails.
  PrivateMariaDB();
  ~PrivateMariaDB();  // kills the server and removes the directory
  PrivateMariaDB(const PrivateMariaDB&) = delete;
  PrivateMariaDB& operator=(const PrivateMariaDB&) = delete;

  // Settings of a pool on `database` of this server (created by CreateDatabase).
  config::MySQLConfig Config(const std::string& database) const;
  void CreateDatabase(const std::string& name);

  // Starts the server on the same port and data directory, after Kill; returns once it
  // accepts connections (throws when it does not within a minute).
  void Start();
  // SIGKILL, and waits for the death.
  void Kill();
  void Freeze();  // SIGSTOP
  void Thaw();    // SIGCONT
  // Whether the server answers a ping over TCP now.
  bool Answers() const;

  // The first column of the first row of `sql`, run as the administrator; empty when none.
  std::string Scalar(const std::string& sql) const;

  int port() const { return port_; }

 private:
  void Initialise();

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

class PrivateRedis {
 public:
  PrivateRedis();  // starts the server; throws when it does not answer within 10 s
  ~PrivateRedis();
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void Start();  // again on the same port, after Kill
  void Kill();
  void Freeze();
  void Thaw();
  bool Answers() const;

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace vardelle::testing
