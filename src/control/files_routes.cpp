/*
 * Answers the dashboard's requests for choosing files and sharing them. A selection arrives from
 * the picker or as a list of paths, and the Manager stages it as a draft, which goes back as JSON.
 * createShare later names that draft and its files by ID and turns them into a share. browseFolder
 * needs no Manager: it reads one folder from disk and lists what could be chosen there. Failures
 * found here are answered with status 400 and a sentence.
 */
#include "control/files_routes.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "sharing/picker.hpp"
#include "sharing/shared_file.hpp"
#include "tunnels/auth.hpp"
#include "tunnels/manager.hpp"

namespace wl::control {

using http::Request;
using http::Response;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kCreateLimit = 16384;

// Folder entries are names from the file system, which need not be UTF-8: such bytes are sent as
// U+FFFD rather than failing the whole answer.
Response json(const ordered_json& value) {
  Response r;
  // An indent of -1 writes the JSON on one line, and false leaves non-ASCII text as UTF-8. The
  // default error handler would throw on a name that is not UTF-8.
  r.body = value.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  return r;
}

// The staged draft, or JSON null when nothing was chosen.
Response draftAnswer(const Result<std::optional<sharing::FileDraft>>& draft) {
  // The outer Result tells failure from success, the inner optional tells a draft from no draft;
  // only the first is an error.
  if (!draft) return Response::text(400, draft.error().message);
  return json(*draft ? ordered_json(**draft) : ordered_json(nullptr));
}

std::string homeFolder() {
  // HOME is used only when it is an absolute path; otherwise the user database decides, and "/" is
  // the last resort.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// One listed item. The size stays 0 for a folder, and modNS is the modification time in
// nanoseconds since the epoch.
struct Entry {
  std::string name;
  bool folder = false;
  std::int64_t size = 0;
  std::int64_t modNS = 0;
};

}  // namespace

Response pickFiles(tunnels::Manager& m, bool video) {
  auto paths = sharing::pickSharedFiles(video);
  if (!paths) return Response::text(400, paths.error().message);
  return draftAnswer(m.stageMedia(*paths, video));
}

Response stagePaths(tunnels::Manager& m, const Request& req) {
  // An oversized body is refused without being decoded, and gets the same sentence as a malformed
  // one.
  auto body = req.bodyTooLarge ? std::nullopt : JsonBody::decode(req.body, kStageLimit);
  if (!body) return Response::text(400, "Invalid file selection");
  auto paths = body->texts("paths");
  bool video = body->boolean("video");
  // ok() is asked after the fields are read and before their values reach the Manager.
  if (!body->ok()) return Response::text(400, "Invalid file selection");
  return draftAnswer(m.stageMedia(paths, video));
}

Response createShare(tunnels::Manager& m, const Request& req, bool video) {
  auto body = req.bodyTooLarge ? std::nullopt : JsonBody::decode(req.body, kCreateLimit);
  if (!body) return Response::text(400, "Invalid file share");
  std::string draftID = body->text("draftID"), name = body->text("name"), mode = body->text("mode");
  std::string zoneID = body->text("zoneID"), subdomain = body->text("subdomain");
  std::vector<std::string> fileIDs = body->texts("fileIDs");
  // The nested object is a JsonBody with its own ok(), so both must be asked before the values are
  // used.
  JsonBody auth = body->object("auth");
  tunnels::CreationAuth given{auth.boolean("enabled"), auth.text("username"), auth.text("password")};
  if (!body->ok() || !auth.ok()) return Response::text(400, "Invalid file share");
  // The login settings are checked before the share is created, so bad ones leave nothing behind.
  auto settings = tunnels::configuration(given);
  if (!settings) return Response::text(400, settings.error().message);
  auto s = m.createMediaShareWithAuth(draftID, fileIDs, name, video, {mode, zoneID, subdomain, *settings});
  if (!s) return Response::text(400, s.error().message);
  Response r;
  r.body = "{}";
  return r;
}

Response browseFolder(const Request& req) {
  std::string asked = req.query("path");
  if (asked.empty()) asked = homeFolder();
  // realpath would resolve a relative path against the process's working directory, so one is
  // refused first.
  if (!asked.starts_with("/")) return Response::text(400, "Choose a folder by its full path");
  char resolved[PATH_MAX];
  // Links and ".." are resolved here, so the answer names the real folder: "/home/../etc" comes
  // back as "/etc". The parent worked out below relies on this form.
  if (::realpath(asked.c_str(), resolved) == nullptr) return Response::text(400, "This folder does not exist");
  std::string folder = resolved;
  struct ::stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Response::text(400, "This is not a folder");
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return Response::text(400, "This folder cannot be read");
  bool hidden = req.query("hidden") == "1";

  std::vector<Entry> entries;
  // The descriptor belongs to dir and is closed by closedir; it must not be closed on its own.
  int dfd = ::dirfd(dir);
  while (const dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    // "." and ".." are left out even when hidden entries are wanted; the answer gives the way up
    // as "parent".
    if (name == "." || name == ".." || (!hidden && name.starts_with("."))) continue;
    // Links are followed, so a link to a folder opens as that folder; devices, pipes, sockets and
    // broken links cannot be shared and are not listed.
    struct ::stat es{};
    // The name is looked up relative to the open folder, so no full path has to be joined. An
    // entry that vanished since it was read is skipped.
    if (::fstatat(dfd, d->d_name, &es, 0) != 0) continue;
    if (!S_ISDIR(es.st_mode) && !S_ISREG(es.st_mode)) continue;
    // The seconds are widened to 64 bits before the multiplication: 1,700,000,000 s and 5 ns give
    // 1,700,000,000,000,000,005.
    entries.push_back({std::move(name), S_ISDIR(es.st_mode), S_ISDIR(es.st_mode) ? 0 : std::int64_t(es.st_size),
                       std::int64_t(es.st_mtim.tv_sec) * 1'000'000'000 + es.st_mtim.tv_nsec});
  }
  ::closedir(dir);
  // Folders come first, then names without regard to ASCII case. Names equal but for case fall
  // back to byte order, "README" before "readme", so the result does not depend on the order of
  // readdir.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.folder != b.folder) return a.folder;
    std::string la = asciiLower(a.name), lb = asciiLower(b.name);
    return la != lb ? la < lb : a.name < b.name;
  });

  ordered_json out;
  out["path"] = folder;
  // The root has no parent. Elsewhere the path is cut at its last slash but keeps at least one
  // character: "/home/me" gives "/home", and "/home" gives "/" instead of an empty string.
  if (folder == "/") out["parent"] = nullptr;
  else out["parent"] = folder.substr(0, std::max<std::size_t>(folder.find_last_of('/'), 1));
  // The reference points into out, whose members lie in a vector: adding another member to out
  // after this line could leave it dangling, so "path" and "parent" are set first.
  ordered_json& list = out["entries"] = ordered_json::array();
  for (const auto& e : entries)
    list.push_back(ordered_json{{"name", e.name}, {"kind", e.folder ? "folder" : "file"}, {"size", e.size},
                                {"modified", sharing::localTimestamp(e.modNS)}});
  return json(out);
}

}  // namespace wl::control
