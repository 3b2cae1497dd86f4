// Staged selections and the creation of file shares and video collections.
#include <algorithm>

#include "core/random.hpp"
#include "core/text.hpp"
#include "tunnels/manager.hpp"

namespace wl::tunnels {

namespace {

constexpr std::size_t kMaxDrafts = 8;
constexpr auto kDraftLifetime = std::chrono::minutes(30);
constexpr const char* kPlaceholderTarget = "http://127.0.0.1:1";

}  // namespace

// Checked files become a draft held under its id; createMediaShareWithAuth later picks from it by
// that id.
Result<std::optional<sharing::FileDraft>> Manager::stageMedia(const std::vector<std::string>& paths, bool video) {
  // The files are inspected without any lock; only the draft map is touched under it.
  auto draft = sharing::stageFiles(paths, video);
  // An error and an empty result both go back unchanged, so neither takes a place in the map.
  if (!draft || !*draft) return draft;
  std::lock_guard lock(mu_);
  if (closing_) return fail("Application is closing");
  auto now = std::chrono::steady_clock::now();
  // Expired drafts are removed before the cap is checked, so stale ones don't push out a live
  // selection. With 8 still live, one is dropped and the new one brings the count back to 8.
  std::erase_if(fileDrafts_, [&](const auto& d) { return now - d.second.created > kDraftLifetime; });
  if (fileDrafts_.size() >= kMaxDrafts) fileDrafts_.erase(fileDrafts_.begin());
  fileDrafts_.emplace((*draft)->id, **draft);
  return draft;
}

Status Manager::createMediaShareWithAuth(const std::string& draftID, const std::vector<std::string>& fileIDs,
                                         const std::string& rawTitle, bool video, const ShareCreation& creation) {
  std::string title = trim(rawTitle);
  if (title.empty()) title = video ? "Video collection" : "Shared files";
  if (codePointCount(title) > sharing::kMaxTitleLength) return fail("Share name must be 80 characters or fewer");

  auto share = std::make_shared<sharing::FileShare>();
  share->video = video;
  share->title = title;
  {
    std::lock_guard lock(mu_);
    auto it = fileDrafts_.find(draftID);
    // Age is checked again because expired drafts are swept only when something new is staged.
    if (it == fileDrafts_.end() || it->second.video != video ||
        std::chrono::steady_clock::now() - it->second.created > kDraftLifetime)
      return fail("Choose your files again; the selection has expired");
    // Each requested id may claim one file, and files keep the draft's order: ids {c, a} against a
    // draft of a, b, c give a, c. With {a, a} the second entry stays unclaimed, so a repeated id
    // is refused just like an unknown one.
    std::vector<bool> used(fileIDs.size(), false);
    for (const auto& f : it->second.files)
      for (std::size_t i = 0; i < fileIDs.size(); ++i)
        if (!used[i] && fileIDs[i] == f.id) {
          used[i] = true;
          share->files.push_back(f);
          break;
        }
    if (share->files.empty() || std::find(used.begin(), used.end(), false) != used.end())
      return fail("Choose at least one file from your selection");
  }
  // The secret becomes the "/s/" path segment of the share's public URL.
  auto secret = randomID(32);
  if (!secret) return secret.takeError();
  share->secret = *secret;

  Status result;
  if (creation.mode.empty() || creation.mode == "quick") {
    result = startWithSources(kPlaceholderTarget, title, "", nullptr, creation.auth, share);
  } else if (creation.mode == "domain") {
    std::lock_guard ops(cloudOps_);
    auto id = prepareDomainSources(kPlaceholderTarget, title, creation.zoneID, creation.subdomain,
                                   DomainSources{creation.auth, nullptr, share});
    if (!id) return id.takeError();
    if (auto s = restart(*id); !s)
      result = fail("File share saved but not started: " + s.error().message + ". Use Start on its tile after fixing the issue");
  } else {
    return fail("Unknown tunnel type");
  }
  // The draft is consumed only on success; after a failed start the same selection can be
  // submitted again until it expires.
  if (result) {
    std::lock_guard lock(mu_);
    fileDrafts_.erase(draftID);
  }
  return result;
}

}  // namespace wl::tunnels
