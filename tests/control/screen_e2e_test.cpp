// Screen sessions end to end with the real binary and the fake connector: created through the
// control API, joined through the connector's edge and the gateway, ended from the room.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/tunnel_fixture.hpp"

namespace wl {
namespace {

using nlohmann::json;
using test::waitFor;

class ScreenSessionTest : public test::TunnelFixture {
 protected:
  // Creates a session and returns its id once it is connected.
  std::string createSession(const json& body) {
    json t = createTunnel("/api/screen/create", body);
    if (!t.is_object()) return {};
    std::string id = t["id"];
    EXPECT_TRUE(waitStatus(id, "Connected")) << tunnel(id).dump();
    return id;
  }

  // The fake connector's record of this session's run: its public URL is the invitation's base.
  json sessionRecord(const std::string& id) {
    json record;
    waitFor([&] {
      std::string url = tunnel(id)["url"];
      for (const auto& e : std::filesystem::directory_iterator(box_.file("fake"))) {
        if (e.path().extension() != ".json" || e.path().filename() == "knobs.json") continue;
        auto r = json::parse(test::readFile(e.path().string()), nullptr, false);
        std::string base = r.is_object() ? r.value("url", "") : "";
        if (!base.empty() && url.starts_with(base + "/r/")) {
          record = r;
          return true;
        }
      }
      return false;
    });
    return record;
  }

  json openHost(const std::string& id, const std::string& extra = "") {
    auto res = api("POST", "/api/screen/open?id=" + id + extra);
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body, nullptr, false);
  }

  // A request to the room: through the edge (`edgePort` > 0) or straight to its loopback address.
  http::ClientResponse room(const std::string& method, const std::string& url, const std::string& body,
                            const std::string& token, std::vector<std::string> headers = {}) {
    http::ClientRequest req;
    req.method = method;
    req.url = url;
    req.body = body;
    if (method == "POST" && !url.ends_with("upload")) headers.push_back("Content-Type: application/json");
    if (!token.empty()) headers.push_back("X-Session-Token: " + token);
    headers.push_back("Expect:");
    req.headers = std::move(headers);
    auto res = http::Client().send(req);
    EXPECT_TRUE(res.ok()) << (res ? "" : res.error().message);
    return res ? *res : http::ClientResponse{};
  }
};

TEST_F(ScreenSessionTest, CreateJoinAdmitChatUploadEnd) {
  std::string id = createSession({{"name", "  "}, {"quality", ""}});
  ASSERT_FALSE(id.empty());
  json t = tunnel(id);
  EXPECT_EQ(t["name"], "Live demonstration");
  EXPECT_EQ(t["screen"], json::parse(R"({"quality":"1080","relay":false})"));
  EXPECT_EQ(t["session"], json::parse(R"({"participants":0,"waiting":0,"presenting":false})"));
  std::string target = t["target"];
  EXPECT_TRUE(target.starts_with("http://127.0.0.1:")) << target;
  EXPECT_NE(target, "http://127.0.0.1:1");

  // The public URL is the invitation: the quick tunnel's URL with the room's prefix.
  std::string url = t["url"];
  auto r = url.find("/r/");
  ASSERT_NE(r, std::string::npos) << url;
  std::string prefix = url.substr(r);
  EXPECT_EQ(prefix.size(), 3u + 64u + 1u);
  EXPECT_EQ(url.find("//r/"), std::string::npos);

  json host = openHost(id);
  std::string hostURL = host["url"];
  ASSERT_EQ(hostURL.rfind("http://" + target.substr(7) + prefix + "#", 0), 0u) << hostURL;
  std::string hostToken = hostURL.substr(hostURL.find('#') + 1);
  std::string direct = hostURL.substr(0, hostURL.find('#'));
  auto native = api("POST", "/api/screen/open?id=" + id + "&native=1");
  EXPECT_EQ(native.status, 400);
  EXPECT_EQ(native.body, "Presenter controls are available in the desktop application\n");
  auto viaBrowser = api("POST", "/api/screen/open?id=" + id + "&browser=1");
  EXPECT_EQ(viaBrowser.status, 400);

  // A guest comes through the connector's edge and the gateway.
  json record = sessionRecord(id);
  ASSERT_TRUE(record.contains("edgePort")) << record.dump();
  std::string edge = "http://127.0.0.1:" + std::to_string(record["edgePort"].get<int>()) + prefix;
  auto joined = room("POST", edge + "join", json{{"name", "Grace"}}.dump(), "");
  ASSERT_EQ(joined.status, 200) << joined.body;
  json guest = json::parse(joined.body);
  EXPECT_TRUE(waitFor([&] { return tunnel(id)["session"]["waiting"] == 1; }));

  json hostState = json::parse(room("GET", direct + "state", "", hostToken).body);
  EXPECT_EQ(hostState["invitation"], url);
  ASSERT_EQ(room("POST", direct + "action", json{{"action", "approve"}, {"member", guest["id"]}}.dump(), hostToken).status, 200);
  ASSERT_EQ(room("POST", edge + "action", json{{"action", "chat"}, {"text", "hello from the edge"}}.dump(),
                 guest["token"]).status, 200);
  auto up = room("POST", edge + "upload", "file body", guest["token"], {"X-File-Name: notes.txt"});
  ASSERT_EQ(up.status, 200) << up.body;

  hostState = json::parse(room("GET", direct + "state", "", hostToken).body);
  ASSERT_EQ(hostState["messages"].size(), 2u);
  EXPECT_EQ(hostState["messages"][0]["text"], "hello from the edge");
  std::string fileID = hostState["messages"][1]["fileID"];
  auto file = room("GET", direct + "file/" + fileID, "", hostToken);
  EXPECT_EQ(file.body, "file body");
  auto throughEdge = room("GET", edge + "file/" + fileID, "", guest["token"]);
  EXPECT_EQ(throughEdge.body, "file body");

  // Ending the session from the room stops the tunnel; the room stays closed until a restart.
  ASSERT_EQ(room("POST", direct + "action", json{{"action", "end"}}.dump(), hostToken).status, 200);
  EXPECT_TRUE(waitStatus(id, "Stopped")) << tunnel(id).dump();
  auto closed = api("POST", "/api/screen/open?id=" + id);
  EXPECT_EQ(closed.status, 409);
  EXPECT_EQ(closed.body, "Restart this screen session first\n");

  ASSERT_EQ(api("POST", "/api/restart?id=" + id).status, 200);
  EXPECT_TRUE(waitStatus(id, "Connected"));
  std::string again = openHost(id)["url"];
  EXPECT_NE(again, hostURL);  // a new room: new prefix and token
  std::string againDirect = again.substr(0, again.find('#'));
  json fresh = json::parse(room("GET", againDirect + "state", "", again.substr(again.find('#') + 1)).body);
  EXPECT_TRUE(fresh["messages"].empty());
  EXPECT_EQ(fresh["members"].size(), 1u);
  api("POST", "/api/stop?id=" + id);
  EXPECT_TRUE(waitStatus(id, "Stopped"));
}

TEST_F(ScreenSessionTest, CreateRefusals) {
  struct Case {
    std::string name;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"bad quality", json{{"quality", "480"}, {"turnURL", "stun:x"}}.dump(), "Choose a supported streaming quality"},
      {"stun relay", json{{"turnURL", "stun:relay.example"}, {"turnUsername", "u"}, {"turnPassword", "p"}}.dump(),
       "Enter a TURN URL, username and password"},
      {"user without URL", json{{"turnUsername", "u"}}.dump(), "Enter the TURN server URL"},
      {"long name", json{{"name", std::string(81, 'n')}}.dump(), "Session name must be 80 characters or fewer"},
      {"mode in capitals", json{{"mode", "Quick"}}.dump(), "Unknown tunnel type"},
      {"not JSON", "{", "Invalid session"},
      {"wrong type", json{{"quality", 1080}}.dump(), "Invalid session"},
      {"oversized", json{{"name", std::string(9000, 'n')}}.dump(), "Invalid session"},
      {"auth without password", json{{"auth", {{"enabled", true}, {"username", "ann"}}}}.dump(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::ClientRequest req{"POST", "http://" + app_->address() + "/api/screen/create",
                            {"Authorization: Bearer " + app_->token(), "Content-Type: application/json"}, c.body};
    auto res = http::Client().send(req);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 400);
    if (!c.text.empty()) {
      EXPECT_EQ(res->body, c.text + "\n");
    }
  }
  EXPECT_TRUE(state()["tunnels"].empty());  // nothing was created

  // An 80-character name of multi-byte letters is accepted.
  std::string name;
  for (int i = 0; i < 80; ++i) name += "\xC3\xA9";
  std::string id = createSession({{"name", name}, {"quality", "720"},
                                  {"TURNURL", " turn:relay.example.com:3478 "}, {"turnUsername", "u"}, {"turnPassword", "p"}});
  json t = tunnel(id);
  EXPECT_EQ(t["name"], name);
  EXPECT_EQ(t["screen"], json::parse(R"({"quality":"720","relay":true})"));
  EXPECT_EQ(state().dump().find("relay.example.com"), std::string::npos);  // TURN settings never reach the dashboard
  api("POST", "/api/stop?id=" + id);
  EXPECT_TRUE(waitStatus(id, "Stopped"));
}

TEST_F(ScreenSessionTest, OpenRefusals) {
  std::string app = startTunnel(origin_.url());
  struct Case {
    std::string method, path;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"GET", "/api/screen/open?id=" + app, 405, "Method not allowed"},
      {"GET", "/api/screen/create", 405, "Method not allowed"},
      {"POST", "/api/screen/open?id=nope", 409, "Start this screen session first"},
      {"POST", "/api/screen/open?id=" + app, 409, "Start this screen session first"},  // not a session
      {"POST", "/api/screen/other?id=nope", 409, "Start this screen session first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = api(c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.text + "\n");
  }
  std::string id = createSession({});
  auto unknown = api("POST", "/api/screen/other?id=" + id);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  api("POST", "/api/stop?id=" + id);
  api("POST", "/api/stop?id=" + app);
  EXPECT_TRUE(waitStatus(id, "Stopped"));
  EXPECT_TRUE(waitStatus(app, "Stopped"));
}

class SavedSessionTest : public test::SavedStore<ScreenSessionTest> {
 protected:
  std::vector<std::string> extraEnvironment() override { return storeEnvironment(); }
};

TEST_F(SavedSessionTest, SessionSettingsSurviveARestartAndStartAFreshRoom) {
  std::string id = createSession({{"name", "Standup"}, {"quality", "1440"}, {"turnURL", "turns:relay.example.com"},
                                  {"turnUsername", "user "}, {"turnPassword", "pw"}});
  ASSERT_FALSE(id.empty());
  std::string saved = storedItem();
  ASSERT_FALSE(saved.empty());
  json doc = json::parse(saved);
  EXPECT_EQ(doc["tunnels"][0]["screen"],
            json::parse(R"({"quality":"1440","turnURL":"turns:relay.example.com","turnUsername":"user ","turnPassword":"pw"})"));
  EXPECT_EQ(saved.find("\"screen\""), saved.find("{\"screen\"") + 1);  // the first key of its entry

  restartApp();
  json t = tunnel(id);
  EXPECT_EQ(t["status"], "Stopped");
  EXPECT_EQ(t["url"], "");
  EXPECT_EQ(t["screen"], json::parse(R"({"quality":"1440","relay":true})"));
  EXPECT_FALSE(t.contains("session"));
  auto notStarted = api("POST", "/api/screen/open?id=" + id);
  EXPECT_EQ(notStarted.status, 409);
  EXPECT_EQ(notStarted.body, "Start this screen session first\n");

  ASSERT_EQ(api("POST", "/api/restart?id=" + id).status, 200);
  EXPECT_TRUE(waitStatus(id, "Connected"));
  std::string hostURL = openHost(id)["url"];
  std::string direct = hostURL.substr(0, hostURL.find('#'));
  json s = json::parse(room("GET", direct + "state", "", hostURL.substr(hostURL.find('#') + 1)).body);
  EXPECT_EQ(s["quality"], "1440");
  EXPECT_EQ(s["iceServers"][1]["username"], "user ");
  api("POST", "/api/stop?id=" + id);
  EXPECT_TRUE(waitStatus(id, "Stopped"));
}

}  // namespace
}  // namespace wl
