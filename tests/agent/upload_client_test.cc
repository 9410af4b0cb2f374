/*
 * Checks the exit status and output of RunUploadClient for text that is too short, for a port
 * where nothing listens, and for a local HTTP server that accepts or rejects the posted body.
 */
#include "agent/upload_client.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <thread>

#include <httplib.h>
#include <gtest/gtest.h>

namespace k3::agent {
namespace {

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  // The port in the address is 0, so the kernel picks a free one; getsockname reads it back before
  // the close gives it up.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(UploadClientTest, ShortTextIsRefusedWithoutNetwork) {
  // At 31 characters the text is one short of being accepted. The next test sends 32, which passes
  // the length check and fails at the connection instead.
  std::string d31(31, 'x');
  auto out = RunUploadClient(d31, ClosedPort());
  EXPECT_EQ(out.exit_status, 1);
  EXPECT_EQ(out.output, "invalid input " + d31 + "\n");
}

TEST(UploadClientTest, ClosedPortIsAnError) {
  auto out = RunUploadClient(std::string(32, 'x'), ClosedPort());
  EXPECT_EQ(out.exit_status, 1);
  EXPECT_EQ(out.output.rfind("error: ", 0), 0u) << out.output;
}

TEST(UploadClientTest, PostsTheBodyAndReportsTheAnswer) {
  httplib::Server server;
  std::string got_body, got_type;
  server.Post("/api/update", [&](const httplib::Request& req, httplib::Response& res) {
    got_body = req.body;
    got_type = req.get_header_value("Content-Type");
    if (req.body.find("bad") != std::string::npos) {
      res.status = 400;
      res.set_content("{\"Message\":\"bad input\"}", "application/json");
    } else {
      res.set_content("{}", "application/json");
    }
  });
  // The port is bound on this thread, so its number is known before the server thread starts.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });

  std::string body = R"([{"metric":"a.b","value":1,"tags":""}])";
  auto ok = RunUploadClient(body, port);
  EXPECT_EQ(ok.exit_status, 0);
  EXPECT_EQ(ok.output, "success\n");
  EXPECT_EQ(got_body, body);
  EXPECT_EQ(got_type, "application/json");

  // The word "bad" makes the handler answer 400, and the client must pass on the answer's body
  // unchanged after "error: ".
  auto bad = RunUploadClient(R"([{"metric":"bad","value":1,"tags":""}])", port);
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.output, "error: {\"Message\":\"bad input\"}\n");
  // Stopping ends listen_after_bind; without it the join would wait for ever.
  server.stop();
  t.join();
}

}  // namespace
}  // namespace k3::agent
