// The fake outside web service (tests/fakes/fake_web_service) as a test drives it: started once
// per test process, pointed at by the release and status settings, scenario set per test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "http/curl.hpp"
#include "support/fake_service.hpp"
#include "support/sandbox.hpp"

namespace wl::test {

inline constexpr const char* kConnectorReleasePath = "/repos/cloudflare/cloudflared/releases/latest";
inline constexpr const char* kConnectorDownloads = "/cloudflare/cloudflared/releases/download/";
inline constexpr const char* kVideoReleasePath = "/repos/eugeneware/ffmpeg-static/releases/latest";
inline constexpr const char* kVideoDownloads = "/eugeneware/ffmpeg-static/releases/download/";
inline constexpr const char* kStatusPath = "/api/v2/status.json";

class WebService {
 public:
  WebService() {
    routesFile_ = folder_.file("routes.json");
    setRoutes(nlohmann::json::object());
    service_ = std::make_unique<FakeService>("fake_web_service", std::vector<std::string>{routesFile_});
  }

  int port() const { return service_->port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

  // Replaces the route table: {"/path": {...}} (see the fake's description). Written by rename, so
  // the fake never reads half a file.
  void setRoutes(const nlohmann::json& routes) const {
    std::string tmp = routesFile_ + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << nlohmann::json{{"routes", routes}}.dump();
    }
    std::filesystem::rename(tmp, routesFile_);
  }

  // Requests the fake has answered (or is answering) for a path.
  int hits(const std::string& path) const {
    auto res = http::Client().get(url("/__hits"));
    if (!res || res->status != 200) return -1;
    auto doc = nlohmann::json::parse(res->body);
    return doc.value(path, 0);
  }

 private:
  Sandbox folder_;
  std::string routesFile_;
  std::unique_ptr<FakeService> service_;
};

// The one fake of this test process. The settings are read once per process, so the addresses
// are put into the environment before anything reads them.
inline WebService& webService() {
  static WebService instance;
  static WebService* service = [] {
    WebService* s = &instance;
    ::setenv("WAYLOFT_CONNECTOR_RELEASE_URL", s->url(kConnectorReleasePath).c_str(), 1);
    ::setenv("WAYLOFT_CONNECTOR_DOWNLOAD_PREFIX", s->url(kConnectorDownloads).c_str(), 1);
    ::setenv("WAYLOFT_VIDEO_TOOLS_RELEASE_URL", s->url(kVideoReleasePath).c_str(), 1);
    ::setenv("WAYLOFT_VIDEO_TOOLS_DOWNLOAD_PREFIX", s->url(kVideoDownloads).c_str(), 1);
    ::setenv("WAYLOFT_STATUS_URL", s->url(kStatusPath).c_str(), 1);
    return s;
  }();
  return *service;
}

}  // namespace wl::test
