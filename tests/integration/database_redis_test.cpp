/*
 * Exercises the pooled Redis client against real servers: reply decoding, error replies,
 * pipelines, database selection, authentication and the limits of the pool. The fixture tests
 * share the configured test server and flush it before and after they run, so their keys do not
 * leak into one another. Tests that need a password or a stalled server start a redis-server of
 * their own, since those conditions would disturb other users of the shared one. A client comes
 * from Redis::Open as a Result, which has to be checked before it is dereferenced.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "database/redis.h"
#include "support/process.h"
#include "support/test_env.h"

namespace vardelle::database {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Redis> OpenTestRedis(std::int64_t db = 0) {
  Result<std::unique_ptr<Redis>> redis = Redis::Open(::vardelle::testing::RedisTestConfig(db));
  // The ASSERT macros expand to a plain return and compile only in void functions, so a function
  // that returns a client has to use the non-fatal form.
  EXPECT_TRUE(redis.ok()) << redis.error().message();
  return std::move(*redis);
}

// A throwaway redis-server of this test alone.
class PrivateRedis {
 public:
  explicit PrivateRedis(std::vector<std::string> extra_args = {})
      : port_(::vardelle::testing::FreePort()) {
    std::vector<std::string> args = {
        "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"};
    // Appended to the same command line, which is how the password test switches on --requirepass.
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    process_ = std::make_unique<::vardelle::testing::ChildProcess>(
        "/usr/bin/redis-server",
        ::vardelle::testing::ChildProcess::Options{.args = args, .env = {}, .working_dir = ""});
    // Callers open a connection as soon as the constructor returns, and a server that is not
    // listening yet would refuse it.
    EXPECT_TRUE(process_->WaitForOutput("Ready to accept connections", 10s)) << process_->Stdout();
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Picked before the server starts, because the number goes onto its command line as well as into
  // addr().
  int port_;
  std::unique_ptr<::vardelle::testing::ChildProcess> process_;
};

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override { ::vardelle::testing::FlushRedis(); }
  void TearDown() override { ::vardelle::testing::FlushRedis(); }
};

TEST_F(RedisTest, CommandsAndReplyKinds) {
  std::unique_ptr<Redis> redis = OpenTestRedis();
  // The explicit length of 6 keeps a, NUL, b, CR, LF and c; built from the bare literal, the
  // string would end after the first byte. CR LF is also the protocol's own line ending, so the
  // round trip shows that values are framed by length.
  const std::string binary("a\0b\r\nc", 6);

  Result<Reply> set = redis->Command({"SET", "k:bin", binary});
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->type, Reply::Type::kStatus);
  EXPECT_EQ(set->str, "OK");

  Result<Reply> get = redis->Command({"GET", "k:bin"});
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get->type, Reply::Type::kString);
  EXPECT_EQ(get->str, binary);

  // A missing key is a successful command with a nil reply. The failure appears only on conversion
  // to a string, as kErrRedisNil, so callers can tell absence from a broken call.
  Result<Reply> missing = redis->Command({"GET", "k:missing"});
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->is_nil());
  ASSERT_FALSE(missing->AsString().ok());
  EXPECT_TRUE(missing->AsString().error().Is(kErrRedisNil));

  Result<Reply> incr = redis->Command({"INCR", "k:n"});
  ASSERT_TRUE(incr.ok());
  EXPECT_EQ(incr->type, Reply::Type::kInteger);
  EXPECT_EQ(*incr->AsInt(), 1);
  ASSERT_TRUE(redis->Command({"SET", "k:s", "361"}).ok());
  // GET answers with a string reply, so AsInt has to parse the text here, unlike the integer reply
  // of INCR above.
  EXPECT_EQ(*redis->Command({"GET", "k:s"})->AsInt(), 361);

  ASSERT_TRUE(redis->Command({"HSET", "k:h", "total", "5", "top", "[]"}).ok());
  Result<Reply> all = redis->Command({"HGETALL", "k:h"});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->type, Reply::Type::kArray);
  // HGETALL replies with a flat array, field then value; AsPairs folds the four elements into two
  // pairs and keeps their order.
  Result<std::vector<std::pair<std::string, std::string>>> pairs = all->AsPairs();
  ASSERT_TRUE(pairs.ok());
  EXPECT_EQ(*pairs,
            (std::vector<std::pair<std::string, std::string>>{{"total", "5"}, {"top", "[]"}}));

  // Builds ZADD k:z 100 m1 200 m2 300 m3. ZCOUNT bounds are inclusive, so the range from 200
  // upwards holds m2 and m3, which gives 2.
  std::vector<std::string> zadd = {"ZADD", "k:z"};
  for (int i = 1; i <= 3; ++i) {
    zadd.push_back(std::to_string(100 * i));
    zadd.push_back("m" + std::to_string(i));
  }
  EXPECT_EQ(*redis->Command(zadd)->AsInt(), 3);
  EXPECT_EQ(*redis->Command({"ZCOUNT", "k:z", "200", "+inf"})->AsInt(), 2);
}

TEST_F(RedisTest, ErrorReplyCarriesTheServerText) {
  std::unique_ptr<Redis> redis = OpenTestRedis();
  ASSERT_TRUE(redis->Command({"SET", "k:text", "abc"}).ok());
  Result<Reply> incr = redis->Command({"INCR", "k:text"});
  ASSERT_FALSE(incr.ok());
  EXPECT_EQ(incr.error().message(), "ERR value is not an integer or out of range");

  Result<Reply> unknown = redis->Command({"NOSUCHCOMMAND"});
  ASSERT_FALSE(unknown.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message depends on the server.
  EXPECT_EQ(unknown.error().message().rfind("ERR unknown command", 0), 0u)
      << unknown.error().message();

  // The connection is still good after error replies.
  EXPECT_TRUE(redis->Command({"PING"}).ok());
}

TEST_F(RedisTest, PipelineRunsOnOneConnectionWithPerCommandErrors) {
  std::unique_ptr<Redis> redis = OpenTestRedis();
  Pipeline p;
  p.Add({"INCR", "k:rl"})
      .Add({"EXPIRE", "k:rl", "60"})
      .Add({"HGET", "k:rl", "x"})
      .Add({"CLIENT", "ID"});
  p.Add(std::vector<std::string>{"CLIENT", "ID"});
  Result<std::vector<Result<Reply>>> out = redis->Exec(p);
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(out->size(), 5u);
  EXPECT_EQ(*(*out)[0]->AsInt(), 1);
  EXPECT_EQ(*(*out)[1]->AsInt(), 1);
  // HGET on a key that holds a plain value fails by itself: the commands behind it still run and
  // the outer Result stays ok, so the elements have to be checked one by one.
  ASSERT_FALSE((*out)[2].ok());
  EXPECT_EQ((*out)[2].error().message().rfind("WRONGTYPE", 0), 0u);
  // CLIENT ID names the server-side connection; equal ids prove that the pipeline was not spread
  // over the pool.
  EXPECT_EQ((*out)[3]->integer, (*out)[4]->integer);

  Result<Reply> ttl = redis->Command({"TTL", "k:rl"});
  EXPECT_GT(*ttl->AsInt(), 0);
}

TEST_F(RedisTest, DatabaseIsSelectedOnEveryConnection) {
  std::unique_ptr<Redis> db5 = OpenTestRedis(5);
  std::unique_ptr<Redis> db0 = OpenTestRedis(0);
  ::vardelle::testing::FlushRedis(5);
  ASSERT_TRUE(db5->Command({"SET", "k:sel", "five"}).ok());

  EXPECT_TRUE(db0->Command({"GET", "k:sel"})->is_nil());
  EXPECT_EQ(db5->Command({"GET", "k:sel"})->str, "five");
  // A second connection of the db-5 pool sees it too.
  Pipeline p;
  p.Add({"GET", "k:sel"});
  std::vector<std::future<std::string>> reads;
  for (int i = 0; i < 4; ++i) {
    // The tasks run at the same time so that the pool needs more than its first connection. A
    // failure is returned as text and compared in the test's own thread. All four read p by
    // reference, and the get() loop below ends them before p goes out of scope.
    reads.push_back(std::async(std::launch::async, [&] {
      Result<std::vector<Result<Reply>>> r = db5->Exec(p);
      return r.ok() && (*r)[0].ok() ? (*r)[0]->str : std::string("<error>");
    }));
  }
  for (auto& f : reads) EXPECT_EQ(f.get(), "five");
  ::vardelle::testing::FlushRedis(5);
}

TEST(RedisAuth, PasswordIsSentOnConnect) {
  PrivateRedis server({"--requirepass", "r3dis-pw"});
  struct Case {
    const char* password;
    const char* error_prefix;  // nullptr: opens
  };
  const Case cases[] = {
      {"r3dis-pw", nullptr},
      {"wrong", "WRONGPASS"},
      {"", "NOAUTH"},
  };
  for (const Case& c : cases) {
    config::RedisConfig cfg{.addr = server.addr(), .password = c.password, .db = 0, .pool_size = 2};
    Result<std::unique_ptr<Redis>> redis = Redis::Open(cfg);
    if (c.error_prefix == nullptr) {
      ASSERT_TRUE(redis.ok()) << redis.error().message();
      EXPECT_EQ((*redis)->Command({"PING"})->str, "PONG");
    } else {
      ASSERT_FALSE(redis.ok()) << c.password;
      EXPECT_EQ(redis.error().message().rfind(c.error_prefix, 0), 0u) << redis.error().message();
      // The search is case-sensitive, so the WRONGPASS prefix does not match; the rejected
      // password echoed into the message would.
      EXPECT_EQ(redis.error().message().find("wrong"), std::string::npos);
    }
  }
}

TEST(RedisOpen, UnreachableServerFails) {
  // Nothing listens on this port, so the connection is refused. That Open reports it shows that it
  // connects eagerly and does not wait for the first command.
  const int port = ::vardelle::testing::FreePort();
  config::RedisConfig cfg{
      .addr = "127.0.0.1:" + std::to_string(port), .password = "", .db = 0, .pool_size = 1};
  Result<std::unique_ptr<Redis>> redis = Redis::Open(cfg);
  ASSERT_FALSE(redis.ok());
  EXPECT_NE(redis.error().message().find("Connection refused"), std::string::npos)
      << redis.error().message();
}

TEST(RedisOpen, PoolSizeDefaultsToTenPerThread) {
  config::RedisConfig cfg = ::vardelle::testing::RedisTestConfig();
  cfg.pool_size = 0;
  Result<std::unique_ptr<Redis>> redis = Redis::Open(cfg);
  ASSERT_TRUE(redis.ok());
  // hardware_concurrency may return 0 when the count is unknown; max turns that into 1, giving a
  // pool of 10. With 8 threads the size is 80.
  EXPECT_EQ((*redis)->pool_size(),
            10 * static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency())));
}

TEST(RedisPool, WaiterGivesUpAfterFourSeconds) {
  PrivateRedis server;
  config::RedisConfig cfg{.addr = server.addr(), .password = "", .db = 0, .pool_size = 1};
  // Reads that outlast the wait for a free connection.
  Result<std::unique_ptr<Redis>> redis_open = Redis::Open(cfg, {.io_timeout = 3s});
  // A second client with its own connection is needed, because the single connection of the first
  // will be occupied when the pause has to be lifted.
  Result<std::unique_ptr<Redis>> control_open = Redis::Open(cfg);
  ASSERT_TRUE(redis_open.ok() && control_open.ok());
  std::unique_ptr<Redis>& redis = *redis_open;
  std::unique_ptr<Redis>& control = *control_open;
  // Every command stalls: the one connection is held until its 3-second read deadline.
  ASSERT_TRUE(control->Command({"CLIENT", "PAUSE", "6500", "ALL"}).ok());

  // The holder starts at 0 s and fails at 3 s. The waiters queue at about 0.2 s: one gets the slot
  // at 3 s and stalls until about 6 s, the other gives up at about 4.2 s. The pause of 6.5 s
  // covers the whole sequence.
  auto holder = std::async(std::launch::async, [&] { return redis->Command({"GET", "k"}); });
  // Gives the holder time to take the only connection before the waiters ask for it.
  std::this_thread::sleep_for(200ms);
  auto waiter_a = std::async(std::launch::async, [&] { return redis->Command({"GET", "k"}); });
  auto waiter_b = std::async(std::launch::async, [&] { return redis->Command({"GET", "k"}); });

  Result<Reply> held = holder.get();
  ASSERT_FALSE(held.ok());
  EXPECT_FALSE(held.error().Is(kErrRedisPoolTimeout)) << "the holder timed out reading";
  // One waiter takes the freed slot (and stalls too); the other gives up at 4 seconds.
  Result<Reply> a = waiter_a.get();
  Result<Reply> b = waiter_b.get();
  // Which waiter gets the freed slot is not determined, so the test counts the pool time-outs and
  // does not name a loser.
  const int pool_timeouts = (!a.ok() && a.error().Is(kErrRedisPoolTimeout) ? 1 : 0) +
                            (!b.ok() && b.error().Is(kErrRedisPoolTimeout) ? 1 : 0);
  EXPECT_EQ(pool_timeouts, 1);
  (void)control->Command({"CLIENT", "UNPAUSE"});
  // The pool recovers once the server answers again.
  EXPECT_TRUE(redis->Command({"PING"}).ok());
}

TEST(RedisPool, ClosedClientRefusesCommands) {
  std::unique_ptr<Redis> redis = OpenTestRedis();
  redis->Close();
  Result<Reply> r = redis->Command({"PING"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrRedisClosed));
}

}  // namespace
}  // namespace vardelle::database
