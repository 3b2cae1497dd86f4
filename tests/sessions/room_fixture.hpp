// A session room on loopback with a clock the test moves, and a small client for its routes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/curl.hpp"
#include "http/server.hpp"
#include "sessions/screen_room.hpp"
#include "support/sandbox.hpp"

namespace wl::sessions {

using nlohmann::json;

struct Guest {
  std::string id;
  std::string token;
};

// A raw connection, for requests a well-behaved client does not send (bodies cut off halfway).
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
  }
  ~RawConnection() { close(); }
  void send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class RoomFixture : public ::testing::Test {
 protected:
  void SetUp() override { open(ScreenConfig{}); }
  void TearDown() override {
    if (room_) room_->close();
  }

  void open(ScreenConfig config, RoomTimers timers = {}) {
    if (room_) room_->close();
    RoomOptions o;
    o.timers = timers;
    o.tempRoot = box_.path();
    o.stunURL = "stun:stun.example.net:3478";
    if (frozenClock_) {
      auto start = SteadyClock::now();
      o.clock = [skew = skew_, start] { return start + milliseconds(skew->load()); };
    } else {
      o.clock = [skew = skew_] { return SteadyClock::now() + milliseconds(skew->load()); };
    }
    o.native = native_;
    o.peers = peers_;
    auto r = ScreenRoom::create(io_.context(), "Demo day", std::move(config), o);
    ASSERT_TRUE(r.ok()) << r.error().message;
    room_ = *r;
  }

  void advance(milliseconds d) { *skew_ += d.count(); }

  std::string base() const { return "http://" + room_->address() + room_->prefix(); }
  int port() const { return std::stoi(room_->address().substr(room_->address().rfind(':') + 1)); }

  http::ClientResponse call(const std::string& method, const std::string& rest, const std::string& body = "",
                            const std::string& token = "", std::vector<std::string> headers = {}) {
    http::ClientRequest req;
    req.method = method;
    req.url = base() + rest;
    req.body = body;
    if (method == "POST" && rest != "upload") headers.push_back("Content-Type: application/json");
    if (!token.empty()) headers.push_back("X-Session-Token: " + token);
    headers.push_back("Expect:");  // no 100-continue pause before large bodies
    req.headers = std::move(headers);
    auto res = http::Client().send(req);
    EXPECT_TRUE(res.ok()) << (res ? "" : res.error().message);
    return res ? *res : http::ClientResponse{};
  }

  http::ClientResponse act(const std::string& token, json body) { return call("POST", "action", body.dump(), token); }
  json state(const std::string& token) {
    auto r = call("GET", "state", "", token);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  Guest join(const std::string& name = "Ada") {
    auto r = call("POST", "join", json{{"name", name}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body, nullptr, false);
    if (!j.is_object()) return {};
    return {j.value("id", ""), j.value("token", "")};
  }

  Guest admitted(const std::string& name = "Ada") {
    Guest g = join(name);
    auto r = act(host(), {{"action", "approve"}, {"member", g.id}});
    EXPECT_EQ(r.status, 200) << r.body;
    return g;
  }

  const std::string& host() const { return room_->hostToken(); }

  http::ClientResponse upload(const std::string& token, const std::string& name, const std::string& bytes) {
    return call("POST", "upload", bytes, token, {"X-File-Name: " + name, "Content-Type: application/octet-stream"});
  }

  std::vector<std::string> folderFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(room_->folder()))
      if (e.path().filename() != ".lock") out.push_back(e.path().filename().string());
    return out;
  }

  test::Sandbox box_;
  http::IoRuntime io_{2};
  // Shared with the room's clock: work the room handed to the process-wide pool may still ask the
  // time after the test has ended.
  std::shared_ptr<std::atomic<long long>> skew_ = std::make_shared<std::atomic<long long>>(0);
  bool frozenClock_ = false;  // set before SetUp: the room's clock moves only with advance()
  std::shared_ptr<ScreenRoom> room_;
  std::shared_ptr<NativeFrontEnd> native_;  // set before SetUp (in a constructor) to replace the C boundary
  std::shared_ptr<PeerFactory> peers_;       // set before SetUp for media; none: the WebRTC transport
};

}  // namespace wl::sessions
