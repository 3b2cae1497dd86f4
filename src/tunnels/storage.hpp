// Where the profile document lives between runs: one item of bytes in a secure store. The rest of
// the program sees only these two operations, so tests can put a memory store in its place.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace wl::tunnels {

// The sentence of a failed store operation, with the store's own error number:
// "Secret Service error <code>".
std::string storeErrorMessage(int code);

class ProfileStorage {
 public:
  virtual ~ProfileStorage() = default;

  // The stored bytes, or no value when nothing has been stored yet. A store that cannot be read
  // (locked, unreachable, refused) is an error and never "nothing stored": the caller would
  // otherwise start empty and its next save would overwrite the user's tunnels.
  virtual Result<std::optional<std::string>> Load() = 0;

  // Replaces the stored bytes (creating the item the first time). On failure the stored bytes
  // stay as they were.
  virtual Status Save(std::string_view bytes) = 0;
};

// A store in memory for tests: starts empty (or with given bytes), can be told to fail either
// operation with a given error number, and records every successful save. Thread-safe.
class MemoryProfileStorage : public ProfileStorage {
 public:
  MemoryProfileStorage() = default;
  explicit MemoryProfileStorage(std::string stored) : stored_(std::move(stored)) {}

  Result<std::optional<std::string>> Load() override;
  Status Save(std::string_view bytes) override;

  // Every following Load (Save) fails with storeErrorMessage(code); nullopt ends the failures.
  void failLoad(std::optional<int> code);
  void failSave(std::optional<int> code);

  // The bytes a Load would give now (nullopt when nothing is stored).
  std::optional<std::string> stored() const;
  void setStored(std::optional<std::string> bytes);
  // The bytes of every successful Save, oldest first.
  std::vector<std::string> saves() const;
  int loadCount() const;
  // Attempts, including failed ones.
  int saveAttempts() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> stored_;
  std::optional<int> loadFailure_;
  std::optional<int> saveFailure_;
  std::vector<std::string> saves_;
  int loads_ = 0;
  int saveAttempts_ = 0;
};

}  // namespace wl::tunnels
