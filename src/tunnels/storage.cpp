/*
 * Keeps the profile document in memory behind one mutex, with failures that can be switched on.
 * Load and Save count a call before they check for an injected failure, so the counters include
 * failed calls. The stored bytes and the save history change only when a Save succeeds.
 */
#include "tunnels/storage.hpp"

namespace wl::tunnels {

std::string storeErrorMessage(int code) { return "Secret Service error " + std::to_string(code); }

Result<std::optional<std::string>> MemoryProfileStorage::Load() {
  std::lock_guard lock(mu_);
  ++loads_;
  if (loadFailure_) return fail(storeErrorMessage(*loadFailure_));
  return stored_;
}

Status MemoryProfileStorage::Save(std::string_view bytes) {
  std::lock_guard lock(mu_);
  ++saveAttempts_;
  if (saveFailure_) return fail(storeErrorMessage(*saveFailure_));
  stored_ = std::string(bytes);
  saves_.emplace_back(bytes);
  return {};
}

void MemoryProfileStorage::failLoad(std::optional<int> code) {
  std::lock_guard lock(mu_);
  loadFailure_ = code;
}

void MemoryProfileStorage::failSave(std::optional<int> code) {
  std::lock_guard lock(mu_);
  saveFailure_ = code;
}

std::optional<std::string> MemoryProfileStorage::stored() const {
  std::lock_guard lock(mu_);
  return stored_;
}

// Bypasses the save history, the attempt counter and any injected save failure, so seeded bytes
// don't look like a Save.
void MemoryProfileStorage::setStored(std::optional<std::string> bytes) {
  std::lock_guard lock(mu_);
  stored_ = std::move(bytes);
}

std::vector<std::string> MemoryProfileStorage::saves() const {
  std::lock_guard lock(mu_);
  return saves_;
}

int MemoryProfileStorage::loadCount() const {
  std::lock_guard lock(mu_);
  return loads_;
}

int MemoryProfileStorage::saveAttempts() const {
  std::lock_guard lock(mu_);
  return saveAttempts_;
}

}  // namespace wl::tunnels
