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
  }
}

}  // namespace

std::string readPreferences() { return readPreferences(dataFolder()); }

Status savePreferences(std::string_view theme) { return savePreferences(dataFolder(), theme); }

std::string readPreferences(const std::string& folder) {
  std::lock_guard lock(preferencesLock());
  Preferences prefs;
  if (folder.empty()) return prefs.theme;
  // libstdc++'s file buffer throws on a read error (a folder opens, then reading it fails with
  // EISDIR); any failure reads as the default.
  try {
    std::ifstream in(fileIn(folder), std::ios::binary);
    if (!in) return prefs.theme;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return prefs.theme;
    decodeInto(text, prefs);
  } catch (const std::exception&) {
    return Preferences{}.theme;
  }
  return prefs.theme;
}

Status savePreferences(const std::string& folder, std::string_view theme) {
  if (theme != "light" && theme != "dark" && theme != "system") return fail("Choose light, dark, or system appearance");
  if (folder.empty()) return fail("Cannot find the user's configuration folder for the preferences");

  std::lock_guard lock(preferencesLock());
  if (auto made = makeFolders(folder, 0700); !made) return made;
  nlohmann::json doc = {{"theme", std::string(theme)}};
  return writeFileAtomic(fileIn(folder), doc.dump() + "\n", 0600);
}

}  // namespace wl::tunnels
