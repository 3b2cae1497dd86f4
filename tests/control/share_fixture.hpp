// The fixture of the file share and video collection tests: shares staged and created through the
// control API. The program runs with a home folder and a temporary folder of the test's own, and
// without a session bus, so the desktop's chooser cannot answer (HOME is the browse route's
// default).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "control/tunnel_fixture.hpp"

namespace wl::test {

class ShareFixture : public TunnelFixture {
 protected:
  // `video`: the fixture stages and creates video collections rather than file shares.
  explicit ShareFixture(bool video) : video_(video) {}

  void SetUp() override {
    std::filesystem::create_directories(box_.file("tmp"));
    TunnelFixture::SetUp();
  }
  std::vector<std::string> extraEnvironment() override {
    return {"HOME=" + home(), "TMPDIR=" + box_.file("tmp"), "DBUS_SESSION_BUS_ADDRESS"};
  }
  std::string home() { return box_.file("home"); }

  // Stages the paths and returns the draft.
  json stage(const std::vector<std::string>& paths) {
    auto res = api("POST", "/api/files/stage", {{"paths", paths}, {"video", video_}});
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body, nullptr, false);
  }

  static std::vector<std::string> allFiles(const json& draft) {
    std::vector<std::string> ids;
    for (const auto& f : draft["files"]) ids.push_back(f["id"]);
    return ids;
  }

  // Creates a share of the draft's chosen files and returns the new tunnel.
  json create(const json& draft, const std::vector<std::string>& ids, const json& extra = json::object()) {
    json body = {{"draftID", draft["id"]}, {"fileIDs", ids}, {"name", ""}};
    body.update(extra);
    return createTunnel(video_ ? "/api/video/create" : "/api/files/create", body);
  }

  // The share's path prefix from its public URL ("https://…/s/<secret>/").
  std::string prefixOf(const std::string& id) {
    std::string url;
    waitFor([&] {
      url = tunnel(id)["url"].get<std::string>();
      return url.find("/s/") != std::string::npos;
    });
    return url.substr(url.find("/s/"));
  }

 private:
  bool video_;
};

// A share fixture whose program saves its tunnels (see SavedStore). The Secret Service is on the
// session bus, so the bus stays.
template <class Base>
class SavedShares : public SavedStore<Base> {
 protected:
  std::vector<std::string> extraEnvironment() override {
    auto env = this->storeEnvironment();
    env.insert(env.end(), {"HOME=" + this->home(), "TMPDIR=" + this->box_.file("tmp")});
    return env;
  }
};

}  // namespace wl::test
