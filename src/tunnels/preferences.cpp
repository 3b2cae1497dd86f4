#include "tunnels/preferences.hpp"

#include <fstream>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace wl::tunnels {
namespace {

// Reads and saves of the one file, from any thread, are serialised.
std::mutex& preferencesLock() {
  static std::mutex mu;
  return mu;
}

std::string fileIn(const std::string& folder) { return folder + "/preferences.json"; }

// Fills what the document holds; keys match without regard to case and the last match in the
// document wins (hence the ordered form). A value of another type is skipped, as is a document
// that is not one JSON object.
void decodeInto(const std::string& text, Preferences& out) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!doc.is_object()) return;
  for (const auto& [key, value] : doc.items()) {
    if (iequals(key, "theme") && value.is_string()) out.theme = value.get<std::string>();
    if (iequals(key, "keepAwake") && value.is_boolean()) out.keepAwake = value.get<bool>();
  }
}

}  // namespace

std::string readPreferences() { return readPreferences(dataFolder()); }

Status savePreferences(std::string_view theme) { return savePreferences(dataFolder(), theme); }

// The whole file as it stands; the defaults when it is missing or unreadable. Caller holds the lock.
Preferences readAllLocked(const std::string& folder) {
  Preferences prefs;
  if (folder.empty()) return prefs;
  // libstdc++'s file buffer throws on a read error (a folder opens, then reading it fails with
  // EISDIR); any failure reads as the default.
  try {
    std::ifstream in(fileIn(folder), std::ios::binary);
    if (!in) return prefs;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Preferences{};
    decodeInto(text, prefs);
  } catch (const std::exception&) {
    return Preferences{};
  }
  return prefs;
}

Status writeLocked(const std::string& folder, const Preferences& prefs) {
  if (auto made = makeFolders(folder, 0700); !made) return made;
  nlohmann::json doc = {{"theme", prefs.theme}};
  if (!prefs.keepAwake) doc["keepAwake"] = false;
  return writeFileAtomic(fileIn(folder), doc.dump() + "\n", 0600);
}

std::string readPreferences(const std::string& folder) {
  std::lock_guard lock(preferencesLock());
  return readAllLocked(folder).theme;
}

Status savePreferences(const std::string& folder, std::string_view theme) {
  if (theme != "light" && theme != "dark" && theme != "system") return fail("Choose light, dark, or system appearance");
  if (folder.empty()) return fail("Cannot find the user's configuration folder for the preferences");
  std::lock_guard lock(preferencesLock());
  Preferences prefs = readAllLocked(folder);
  prefs.theme = std::string(theme);
  return writeLocked(folder, prefs);
}

bool readKeepAwake() { return readKeepAwake(dataFolder()); }
Status saveKeepAwake(bool on) { return saveKeepAwake(dataFolder(), on); }

bool readKeepAwake(const std::string& folder) {
  std::lock_guard lock(preferencesLock());
  return readAllLocked(folder).keepAwake;
}

Status saveKeepAwake(const std::string& folder, bool on) {
  if (folder.empty()) return fail("Cannot find the user's configuration folder for the preferences");
  std::lock_guard lock(preferencesLock());
  Preferences prefs = readAllLocked(folder);
  prefs.keepAwake = on;
  return writeLocked(folder, prefs);
}

}  // namespace wl::tunnels
