// The real binary in window mode on an Xvfb screen, with the fake connector: the window opens,
// closing it keeps the tunnels running, and a stop signal ends the loop through the normal quit
// path, which stops every connector before the process exits.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "control/tunnel_fixture.hpp"
#include "native/linux/x_screen.hpp"

namespace wl::test {
namespace {

// Gives each test an application process with a configuration, a connector and a screen of the
// test's choosing. start must come before api and tunnels, because it fills address_ and token_
// from the session file that the application writes. connectors looks past the application and
// reads the records in the fake connector's folder.
class WindowMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(screen_.ok()) << "no display; run through tests/native/linux/with-display";
    std::filesystem::create_directories(box_.file("bin"));
    std::filesystem::create_directories(box_.file("fake"));
    // The fake takes the name cloudflared in a folder that start puts first on PATH, so a lookup
    // by name finds it before an installed one.
    std::filesystem::create_symlink(fakeProgram("fake_connector"), box_.file("bin/cloudflared"));
    std::ofstream(box_.file("fake/knobs.json")) << "{}";
  }
  void TearDown() override {
    // Reached with a live process when a test stopped early at a failed assertion. Waiting zero
    // milliseconds only asks whether it has already ended; wait then collects the killed child.
    if (app_ && !app_->waitFor(std::chrono::milliseconds(0))) {
      app_->signal(SIGKILL);
      app_->wait();
    }
  }

  void start(std::vector<std::string> env) {
    const char* display = std::getenv("WAYLOFT_TEST_DISPLAY");
    env.insert(env.end(), {"XDG_CONFIG_HOME=" + box_.file("config"), "WAYLOFT_SESSION_FILE=" + box_.file("session"),
                           "PATH=" + box_.file("bin") + ":/usr/bin:/bin", "WAYLOFT_FAKE_CONNECTOR_DIR=" + box_.file("fake"),
                           std::string("DISPLAY=") + (display != nullptr ? display : "")});
    app_ = std::make_unique<AppProcess>(std::vector<std::string>{}, env);
    // The session file doubles as the sign that the server is up, and its content is the dashboard
    // URL.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(box_.file("session")); }, std::chrono::seconds(20)))
        << app_->output();
    url_ = readFile(box_.file("session"));
    auto hash = url_.find("/#");
    address_ = url_.substr(7, hash - 7);
    token_ = url_.substr(hash + 2);
  }

  http::ClientResponse api(const std::string& method, const std::string& path, const json& body = json::object()) {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://" + address_ + path;
    req.headers = {"Authorization: Bearer " + token_, "Content-Type: application/json"};
    if (method == "POST") req.body = body.dump();
    auto res = http::Client().send(req);
    // A request that got no answer becomes a default response, so callers check a status and body
    // and need no separate error path.
    return res ? *res : http::ClientResponse{};
  }
  json tunnels() {
    // Parsing without exceptions turns an empty or broken body into an empty list, which a polling
    // caller simply takes as not ready yet.
    auto s = json::parse(api("GET", "/api/state").body, nullptr, false);
    return s.is_discarded() ? json::array() : s["tunnels"];
  }
  std::vector<pid_t> connectors() {
    std::vector<pid_t> pids;
    for (const auto& e : std::filesystem::directory_iterator(box_.file("fake"))) {
      // The knobs file lies in the same folder as the connectors' records but carries no pid.
      if (e.path().extension() != ".json" || e.path().filename() == "knobs.json") continue;
      auto r = json::parse(readFile(e.path().string()), nullptr, false);
      // A record that does not parse, for example one still being written, is skipped.
      if (!r.is_discarded()) pids.push_back(r["pid"].get<pid_t>());
    }
    return pids;
  }

  Sandbox box_;
  Screen screen_;
  EchoOrigin origin_;
  // Declared after the folder, the screen and the origin, so it is destroyed before the things the
  // process uses.
  std::unique_ptr<AppProcess> app_;
  std::string url_, address_, token_;
};

TEST_F(WindowMode, ClosingKeepsTunnelsAndAStopSignalQuitsThroughTheWindow) {
  start({"WAYLOFT_SNAPSHOT=" + box_.file("snapshot.png")});
  unsigned long w = 0;
  // The id is looked up anew in each round, since the window may not exist yet. When the wait
  // succeeds, w holds the window that was seen on screen.
  ASSERT_TRUE(waitFor([&] { return screen_.viewable(w = screen_.find()); }, std::chrono::seconds(20)))
      << app_->output();
  std::string stdoutText = app_->output();
  EXPECT_EQ(stdoutText.find(url_), std::string::npos) << "window mode prints no dashboard URL";

  auto res = api("POST", "/api/start", {{"target", origin_.url()}, {"name", "site"}});
  ASSERT_EQ(res.status, 200) << res.body;
  // A 200 from the start request does not mean that the tunnel is up, so the state is polled. The
  // size is tested first because the second half indexes element 0.
  ASSERT_TRUE(waitFor([&] { return tunnels().size() == 1 && tunnels()[0]["status"] == "Connected"; },
                      std::chrono::seconds(15)));

  screen_.close(w);
  ASSERT_TRUE(waitFor([&] { return !screen_.viewable(w); }));
  // Hidden, not gone: the server answers and the tunnel still runs.
  EXPECT_EQ(tunnels()[0]["status"], "Connected");
  ASSERT_EQ(connectors().size(), 1u);
  pid_t connector = connectors()[0];
  // Signal 0 delivers nothing and only tells whether the process exists.
  EXPECT_EQ(::kill(connector, 0), 0);

  // The dashboard's picture for automation, 3 seconds after its load: a PNG.
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(box_.file("snapshot.png")); }, std::chrono::seconds(20)));
  // The length is passed explicitly so that exactly the eight signature bytes are compared.
  EXPECT_EQ(readFile(box_.file("snapshot.png")).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  app_->signal(SIGTERM);
  auto exit = app_->waitFor(std::chrono::seconds(20));
  ASSERT_TRUE(exit) << app_->output();
  EXPECT_TRUE(exit->success()) << exit->describe() << app_->output();
  // The pid was noted while the connector ran. A dead but uncollected process would still answer
  // signal 0, so this also needs the connector to have been reaped.
  EXPECT_NE(::kill(connector, 0), 0) << "the connector outlived the process";
  EXPECT_FALSE(std::filesystem::exists(box_.file("session")));
  EXPECT_EQ(screen_.find(), 0u) << "the window is gone with the process";
}

// A guest's request to join reaches the host as a dialog of the window, and Return admits them.
TEST_F(WindowMode, AJoinRequestIsAnsweredInTheWindow) {
  start({});
  ASSERT_TRUE(waitFor([&] { return screen_.viewable(screen_.find()); }, std::chrono::seconds(20))) << app_->output();
  ASSERT_EQ(api("POST", "/api/screen/create", {{"name", "Review"}}).status, 200);
  std::string id;
  // The id is taken in the same round that sees the connection, and the open request below needs
  // it.
  ASSERT_TRUE(waitFor([&] {
    auto t = tunnels();
    if (t.size() != 1 || t[0]["status"] != "Connected") return false;
    id = t[0]["id"];
    return true;
  }, std::chrono::seconds(15)));
  auto opened = api("POST", "/api/screen/open?id=" + id + "&native=1");
  ASSERT_EQ(opened.status, 200) << opened.body;

  // The guest comes in through the connector's edge.
  std::string url = tunnels()[0]["url"];
  // Keeps the path from /r/ on. A URL ending in /r/abc/ gives the prefix /r/abc/, so the guest
  // posts to /r/abc/join on the local edge port.
  std::string prefix = url.substr(url.find("/r/"));
  int edgePort = 0;
  ASSERT_TRUE(waitFor([&] {
    for (const auto& e : std::filesystem::directory_iterator(box_.file("fake"))) {
      if (e.path().extension() != ".json" || e.path().filename() == "knobs.json") continue;
      auto r = json::parse(readFile(e.path().string()), nullptr, false);
      // The port may be missing from the record at first, so the folder is read again until one
      // turns up.
      if (r.is_object() && r.contains("edgePort")) edgePort = r["edgePort"];
    }
    return edgePort != 0;
  }));
  http::ClientRequest join{"POST", "http://127.0.0.1:" + std::to_string(edgePort) + prefix + "join"};
  join.headers = {"Content-Type: application/json", "Expect:"};
  join.body = json{{"name", "Grace"}}.dump();
  auto joined = http::Client().send(join);
  ASSERT_TRUE(joined && joined->status == 200) << (joined ? joined->body : joined.error().message);
  // Confirms that the room counts the guest as waiting before looking for the dialog, which
  // separates a lost request from a dialog that did not open.
  ASSERT_TRUE(waitFor([&] { return tunnels()[0]["session"]["waiting"] == 1; }));

  unsigned long dialog = 0;
  ASSERT_TRUE(waitFor([&] { return screen_.viewable(dialog = screen_.find("Request to join")); },
                      std::chrono::seconds(20)));
  // "Admit" is the default button.
  std::string key = "xdotool windowfocus " + std::to_string(dialog) + " sleep 0.3 key --clearmodifiers Return";
  // The display is set in front of the command because this process's own DISPLAY may name another
  // screen. The command focuses the dialog and pauses 0.3 seconds before the key, which goes to
  // whatever has the focus.
  std::string display = std::string("DISPLAY=") + (std::getenv("WAYLOFT_TEST_DISPLAY") ? std::getenv("WAYLOFT_TEST_DISPLAY") : "");
  ASSERT_EQ(std::system((display + " " + key).c_str()), 0);
  // The room's own view, with the host token of the URL the window opened.
  std::string hostURL = json::parse(opened.body)["url"];
  // The part before the # is the room's address and the part after it the token. A fragment is not
  // sent to a server, so the token travels in a header instead.
  http::ClientRequest look{"GET", hostURL.substr(0, hostURL.find('#')) + "state"};
  look.headers = {"X-Session-Token: " + hostURL.substr(hostURL.find('#') + 1)};
  std::string members;
  EXPECT_TRUE(waitFor([&] {
    auto res = http::Client().send(look);
    auto st = json::parse(res ? res->body : "", nullptr, false);
    if (!st.is_object()) return false;
    // Kept outside the lambda so that a timeout reports the last member list seen.
    members = st["members"].dump();
    for (const auto& m : st["members"])
      if (m.value("name", "") == "Grace") return m.value("status", "") == "approved";
    return false;
  }, std::chrono::seconds(15))) << members;
  // Holds whether the dialog was unmapped or destroyed: find then gives a hidden window or 0, and
  // neither is viewable.
  EXPECT_TRUE(waitFor([&] { return !screen_.viewable(screen_.find("Request to join")); }));

  app_->signal(SIGTERM);
  auto exit = app_->waitFor(std::chrono::seconds(20));
  ASSERT_TRUE(exit) << app_->output();
  EXPECT_TRUE(exit->success()) << exit->describe();
}

TEST_F(WindowMode, WithoutADisplayServesAsHeadless) {
  app_ = std::make_unique<AppProcess>(std::vector<std::string>{},
                                      std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY", "WAYLOFT_PERSIST",
                                                               "XDG_CONFIG_HOME=" + box_.file("config")});
  // The URL is awaited on the output here, where the window mode tests read it from the session
  // file.
  ASSERT_TRUE(app_->waitForURL()) << app_->output();
  EXPECT_NE(app_->output().find("no native window here"), std::string::npos);
  app_->signal(SIGTERM);
  auto exit = app_->waitFor(std::chrono::seconds(10));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
}

}  // namespace
}  // namespace wl::test
