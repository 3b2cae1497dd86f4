#include "control/server.hpp"

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/screen_routes.hpp"
#include "control/files_routes.hpp"
#include "core/json.hpp"
#include "core/platform.hpp"
#include "core/settings.hpp"
#include "http/static_files.hpp"
#include "provisioning/discovery.hpp"
#include "provisioning/health.hpp"
#include "provisioning/install.hpp"
#include "provisioning/requirements.hpp"
#include "provisioning/video_install.hpp"
#include "tunnels/auth.hpp"
#include "tunnels/manager.hpp"
#include "tunnels/preferences.hpp"

namespace wl::control {

using http::Request;
using http::Response;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kStartLimit = 4096;
constexpr std::size_t kShareLimit = 16384;
constexpr std::size_t kAccountLimit = 8192;
constexpr std::size_t kAuthLimit = 4096;
constexpr std::size_t kPreferencesLimit = 1024;
constexpr std::size_t kIgnoredBodyLimit = 64 * 1024;  // read and dropped, so the connection stays usable

Response error(int status, std::string_view message) { return Response::text(status, message); }

Response emptyOK() {
  Response r;
  r.body = "{}";
  return r;
}

Response jsonOK(const ordered_json& value) {
  Response r;
  // One string that is not UTF-8 must not turn the whole answer into an error.
  r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return r;
}

// A body over its route's limit was not read at all; it fails like one that is not JSON.
std::optional<JsonBody> decodeBody(const Request& req, std::size_t limit) {
  if (req.bodyTooLarge) return std::nullopt;
  return JsonBody::decode(req.body, limit);
}

Response fromStatus(const Status& s, int failure = 400) { return s ? emptyOK() : error(failure, s.error().message); }

// An absolute path of this site as sent on the request line (RFC 3986 §3.3: segments of pchar,
// percent escapes well formed), that a browser cannot read as another host: not "//host/...",
// and no backslash, which browsers take for a slash.
bool sameSitePath(std::string_view raw) {
  static constexpr std::string_view kPchar = "-._~!$&'()*+,;=:@/";
  if (!raw.starts_with('/') || raw.starts_with("//")) return false;
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || kPchar.find(c) != std::string_view::npos) continue;
    if (c == '%' && i + 2 < raw.size() && hex(raw[i + 1]) && hex(raw[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

struct ControlHandler::Routes {
  struct Route {
    std::string method;
    std::string path;
    std::function<Response(Request&)> run;
  };
  std::vector<Route> table;
};

std::size_t ControlHandler::bodyLimit(const Request& req) {
  if (req.method != "POST") return kIgnoredBodyLimit;
  const std::string& p = req.path;
  if (p == "/api/start") return kStartLimit;
  if (p == "/api/files/create" || p == "/api/video/create") return kShareLimit;
  if (p == "/api/screen/create") return kScreenCreateLimit;
  if (p == "/api/files/stage") return kStageLimit;
  if (p == "/api/account/link") return kAccountLimit;
  if (p == "/api/auth") return kAuthLimit;
  if (p == "/api/preferences") return kPreferencesLimit;
  return kIgnoredBodyLimit;
}

bool ControlHandler::mayBlock(const Request& req) { return req.path.starts_with("/api/"); }

ControlHandler::ControlHandler(tunnels::Manager& manager, std::string address, std::string token)
    : manager_(manager), address_(std::move(address)), token_(std::move(token)), origin_("http://" + address_),
      routes_(std::make_unique<Routes>()) {
  auto& m = manager_;
  const std::string addr = address_;
  auto findPath = [&m] { return m.connectorPath(); };

  // One route per line, grouped by method; the id always comes from the query parameter "id".
  routes_->table = {
      {"GET", "/api/state", [&m, findPath](Request&) {
         ordered_json out;
         out["account"] = nullptr;
         // Computed before the manager lock, so a slow connector check never holds it.
         auto connector = provisioning::connectorRequirement(findPath);
         out["connector"] = provisioning::toJson(connector);
         out["installed"] = connector.installed;
         m.writeState(out);
         return jsonOK(out);
       }},
      {"GET", "/api/health", [](Request&) { return jsonOK(provisioning::toJson(provisioning::cloudflareHealth())); }},
      {"GET", "/api/video/tools", [](Request&) { return jsonOK(provisioning::toJson(provisioning::videoToolsState())); }},
      {"GET", "/api/discover", [addr](Request&) {
         auto apps = provisioning::discoverApps(addr);
         if (!apps) return error(500, apps.error().message);
         ordered_json list = ordered_json::array();
         for (const auto& a : *apps) list.push_back(provisioning::toJson(a));
         return jsonOK(list);
       }},

      {"GET", "/api/account/zones", [&m](Request&) {
         auto zones = m.accountZones();
         if (!zones) return error(400, zones.error().message);
         ordered_json list = ordered_json::array();
         for (const auto& z : *zones) list.push_back(z);
         return jsonOK(list);
       }},
      {"GET", "/api/files/browse", [](Request& req) { return browseFolder(req); }},  // ?path=&hidden=1
      {"GET", "/api/preferences", [](Request&) { return jsonOK(ordered_json{{"theme", tunnels::readPreferences()}}); }},
      {"GET", "/api/page", [](Request&) {  // what the dashboard shows that is not tunnel state
         ordered_json words = ordered_json::object();
         for (const auto& [key, word] : platform::kWords) words[std::string(key)] = word;
         return jsonOK(ordered_json{{"statusPageURL", settings().statusPageURL},
                                    {"tokenPageURL", settings().tokenPageURL},
                                    {"words", words}});
       }},

      {"POST", "/api/preferences", [](Request& req) {  // body: theme
         auto body = decodeBody(req, kPreferencesLimit);
         if (!body) return error(400, "Invalid preferences");
         std::string theme = body->text("theme");
         if (!body->ok()) return error(400, "Invalid preferences");
         return fromStatus(tunnels::savePreferences(theme));
       }},
      {"POST", "/api/start", [&m](Request& req) {  // body: target, name, mode, zoneID, subdomain, auth
         auto body = decodeBody(req, kStartLimit);
         if (!body) return error(400, "Invalid request");
         std::string target = body->text("target"), name = body->text("name"), mode = body->text("mode");
         std::string zoneID = body->text("zoneID"), subdomain = body->text("subdomain");
         JsonBody auth = body->object("auth");
         tunnels::CreationAuth creation{auth.boolean("enabled"), auth.text("username"), auth.text("password")};
         if (!body->ok() || !auth.ok()) return error(400, "Invalid request");
         auto settings = tunnels::configuration(creation);
         if (!settings) return error(400, settings.error().message);
         if (mode.empty() || mode == "quick") return fromStatus(m.startConfigured(target, name, *settings));
         if (mode == "domain") return fromStatus(m.startDomainWithAuth(target, name, zoneID, subdomain, *settings));
         return error(400, "Unknown tunnel type");
       }},
      {"POST", "/api/files/pick", [&m](Request&) { return pickFiles(m, false); }},
      {"POST", "/api/files/stage", [&m](Request& req) { return stagePaths(m, req); }},  // body: paths, video
      {"POST", "/api/files/create", [&m](Request& req) { return createShare(m, req, false); }},  // body: draftID, fileIDs, name, mode, zoneID, subdomain, auth
      {"POST", "/api/video/pick", [&m](Request&) { return pickFiles(m, true); }},
      {"POST", "/api/video/create", [&m](Request& req) { return createShare(m, req, true); }},  // body: as files/create
      {"POST", "/api/account/link", [&m](Request& req) {  // body: accountID, token
         auto body = decodeBody(req, kAccountLimit);
         if (!body) return error(400, "Invalid account settings");
         std::string id = body->text("accountID"), token = body->text("token");
         if (!body->ok()) return error(400, "Invalid account settings");
         return fromStatus(m.linkAccount(id, token));
       }},
      {"POST", "/api/account/unlink", [&m](Request&) { return fromStatus(m.unlinkAccount()); }},
      {"POST", "/api/auth", [&m](Request& req) {  // ?id=; body: enabled, username, password
         auto body = decodeBody(req, kAuthLimit);
         if (!body) return error(400, "Invalid authentication settings");
         bool enabled = body->boolean("enabled");
         std::string username = body->text("username"), password = body->text("password");
         if (!body->ok()) return error(400, "Invalid authentication settings");
         return fromStatus(m.updateAuth(req.query("id"), enabled, username, password));
       }},
      {"POST", "/api/restart", [&m](Request& req) { return fromStatus(m.restart(req.query("id"))); }},
      {"POST", "/api/remove", [&m](Request& req) { return fromStatus(m.remove(req.query("id"))); }},
      {"POST", "/api/stop", [&m](Request& req) {
         m.stop(req.query("id"));
         return emptyOK();
       }},
      {"POST", "/api/stop-all", [&m](Request&) {
         m.stopAll();
         return emptyOK();
       }},
      {"POST", "/api/install", [](Request&) {
         auto s = provisioning::installCloudflared();
         if (s) provisioning::invalidateRequirements();
         return fromStatus(s, 502);
       }},
      {"POST", "/api/video/install", [](Request&) {
         provisioning::startVideoInstall();
         return emptyOK();
       }},
  };
}

ControlHandler::~ControlHandler() = default;

Response ControlHandler::handle(Request& req) {
  Response res = [&]() -> Response {
    // 1. Host must be exactly the control address: a page served under any other name (DNS
    //    rebinding, "localhost") gets nothing, static files included.
    if (req.header("Host") != address_) return error(403, "Forbidden");

    // 2. The dashboard's files need no token, so the page can load before it knows it.
    if (!req.path.starts_with("/api/")) {
      std::string path = req.path;
      if (path.ends_with("/index.html")) {
        // The Location is the path as it was sent, never the decoded one: decoded, "%0d%0a"
        // would split the answer's head and "/%2Fevil.example/" would leave this site.
        std::string_view raw = std::string_view(req.target).substr(0, req.target.find('?'));
        if (!raw.ends_with("/index.html") || !sameSitePath(raw)) return error(404, "404 page not found");
        Response r;
        r.status = 301;
        r.set("Location", std::string(raw.substr(0, raw.size() - std::string_view("index.html").size())));
        return r;
      }
      if (path.ends_with("/")) path += "index.html";
      const http::StaticFile* f = http::findStatic(path);
      if (f == nullptr) return error(404, "404 page not found");
      Response r;
      r.set("Content-Type", f->contentType);
      r.body = std::string(f->data);
      return r;
    }

    // 3. Every API call carries the control token (compared in constant time).
    std::string_view auth = req.header("Authorization");
    std::string expected = "Bearer " + token_;
    bool tokenOK = auth.size() == expected.size();
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
      diff |= static_cast<unsigned char>((i < auth.size() ? auth[i] : 0) ^ expected[i]);
    if (!tokenOK || diff != 0) return error(403, "Forbidden");

    // 4. A browser origin other than the dashboard's own is refused (cross-site requests that
    //    somehow carry the token); requests without Origin pass.
    if (req.hasHeader("Origin") && req.header("Origin") != origin_) return error(403, "Forbidden");

    // 5. Session routes: POST only; each but create names a tunnel whose session room must exist.
    if (req.path.starts_with("/api/screen/")) return screenAPI(manager_, req);

    // 6. Exact path and method.
    for (auto& route : routes_->table)
      if (route.path == req.path && route.method == req.method) return route.run(req);
    return error(404, "404 page not found");
  }();

  if (req.path.starts_with("/api/") && res.header("Content-Type").empty()) res.set("Content-Type", "application/json");
  for (const auto& [name, value] : securityFields()) res.set(name, value);
  return res;
}

const std::vector<std::pair<std::string, std::string>>& ControlHandler::securityFields() {
  static const std::vector<std::pair<std::string, std::string>> fields = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", "default-src 'self'; script-src 'self'; style-src 'self'; frame-ancestors 'none'"},
  };
  return fields;
}

}  // namespace wl::control
