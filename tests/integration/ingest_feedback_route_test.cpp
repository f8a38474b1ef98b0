// The feedback route of the whole service's route table: its body goes to the feedback sink.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "http/router.h"
#include "ingest/feedback_sink.h"
#include "ingest/handler.h"
#include "support/service.h"

namespace vardelle::testing {
namespace {

// The delimiters in the body below spell out the same text with two hyphens in front, so both must
// change together.
constexpr std::string_view kFormType = "multipart/form-data; boundary=RouteB";

TEST(IngestFeedbackRouteTest, FeedbackBodyGoesToTheFeedbackSink) {
  TestService svc;
  const http::Router& router = svc.services().router();
  http::Match feedback = router.Find(http::Verb::post, "/api/v1/feedback");
  ASSERT_EQ(feedback.kind, http::Match::Kind::kRoute);
  EXPECT_EQ(feedback.options.body_limit, ingest::kFeedbackBodyLimit);
  ASSERT_TRUE(feedback.options.body_sink);
  http::Request request;
  // The sink is made from the context before a body byte exists, so the boundary has to be in the
  // headers by then.
  request.headers.set("Content-Type", kFormType);
  const http::Context ctx(std::move(request));
  std::unique_ptr<http::BodySink> sink = feedback.options.body_sink(ctx);
  // The factory returns a base pointer. The cast checks the concrete type, and a null sink fails
  // here as well.
  EXPECT_NE(dynamic_cast<ingest::FeedbackSink*>(sink.get()), nullptr);
  // The other client bodies are small and collected whole.
  EXPECT_FALSE(router.Find(http::Verb::post, "/api/v1/events").options.body_sink);
  EXPECT_FALSE(router.Find(http::Verb::post, "/api/v1/heartbeat").options.body_sink);

  // A feedback with a screenshot through the whole service.
  std::string png = "\x89PNG\r\n\x1a\n";
  // resize keeps the eight signature bytes and fills up with 'p' to 300,000 bytes, enough to look
  // like a picture by its signature.
  png.resize(300000, 'p');
  const std::string body =
      "--RouteB\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\nwhole service\r\n"
      "--RouteB\r\nContent-Disposition: form-data; name=\"screenshot\"; filename=\"s.png\"\r\n\r\n" +
      png + "\r\n--RouteB--\r\n";
  HttpResponse r = svc.client().Request(
      "POST", "/api/v1/feedback", body,
      {{"X-App-Key", TestService::kAppKey}, {"Content-Type", std::string(kFormType)}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::uint64_t id = boost::json::parse(r.body).at("data").at("id").to_number<std::uint64_t>();
  // The column holds a bare file name, which is why the upload directory is put in front of it
  // below.
  Result<std::vector<database::Row>> rows =
      svc.game_db().Query("SELECT screenshot_path FROM feedbacks WHERE id = ?", {id});
  ASSERT_TRUE(rows.ok() && rows->size() == 1);
  const std::string name = (*rows)[0].String(0);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(svc.config().ingest.upload_dir)) {
    files.push_back(e.path().filename());
  }
  // Comparing the whole listing also shows that no temporary file stayed behind next to the final
  // one.
  EXPECT_EQ(files, std::vector<std::string>{name});
  // Binary mode keeps the CR and LF bytes of the signature as they are on disk.
  std::ifstream in(svc.config().ingest.upload_dir + "/" + name, std::ios::binary);
  std::stringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(stored.str(), png);
}

}  // namespace
}  // namespace vardelle::testing
