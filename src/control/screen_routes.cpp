/*
 * Turns POST requests under /api/screen/ into calls on the tunnel manager and its session rooms.
 * Creation decodes the JSON body and checks all settings before the manager is asked for a
 * session; other requests first look up a room by id, then open the host's page. Failures come
 * back as a message with a 4xx status, success as JSON.
 */
#include "control/screen_routes.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "sessions/screen_room.hpp"
#include "tunnels/auth.hpp"
#include "tunnels/manager.hpp"

namespace wl::control {

using http::Response;

namespace {

Response error(int status, std::string_view message) { return Response::text(status, message); }

Response create(tunnels::Manager& m, http::Request& req) {
  // body: name, mode, zoneID, subdomain, quality, turnURL, turnUsername, turnPassword, auth
  auto body = req.bodyTooLarge ? std::nullopt : JsonBody::decode(req.body, kScreenCreateLimit);
  if (!body) return error(400, "Invalid session");
  std::string name = body->text("name"), mode = body->text("mode"), zoneID = body->text("zoneID"),
              subdomain = body->text("subdomain"), quality = body->text("quality"), turnURL = body->text("turnURL"),
              turnUsername = body->text("turnUsername"), turnPassword = body->text("turnPassword");
  JsonBody auth = body->object("auth");
  tunnels::CreationAuth creation{auth.boolean("enabled"), auth.text("username"), auth.text("password")};
  // The readers note a wrong type instead of failing, so this check must follow the last of them.
  // The nested object keeps a flag of its own: {"auth": {"enabled": "yes"}} leaves body ok and
  // only auth not.
  if (!body->ok() || !auth.ok()) return error(400, "Invalid session");

  auto config = sessions::screenConfig(quality, turnURL, turnUsername, turnPassword);
  if (!config) return error(400, config.error().message);
  auto settings = tunnels::configuration(creation);
  if (!settings) return error(400, settings.error().message);
  if (auto s = m.createScreen(name, mode, zoneID, subdomain, *config, *settings); !s) return error(400, s.error().message);
  Response r;
  r.body = "{}";
  return r;
}

}  // namespace

Response screenAPI(tunnels::Manager& m, http::Request& req) {
  if (req.method != "POST") return error(405, "Method not allowed");
  // A new session has no room yet, so creation must branch off before the lookup below.
  if (req.path == "/api/screen/create") return create(m, req);

  // ?id=; optional native=1 or browser=1
  auto room = m.screenRoom(req.query("id"));
  // Comes before the path test, so an unknown path without a valid id answers 409, not 404.
  if (!room) return error(409, "Start this screen session first");
  if (req.path != "/api/screen/open") return error(404, "404 page not found");
  if (room->closed()) return error(409, "Restart this screen session first");
  if (req.query("native") == "1" || req.query("browser") == "1") {
    if (auto s = room->attachNative(); !s) return error(400, s.error().message);
  }
  Response r;
  r.body = nlohmann::ordered_json{{"url", room->hostURL()}}.dump();
  return r;
}

}  // namespace wl::control
