// Test fixtures shared by every subsystem: a temporary folder removed at the end, waiting for a
// condition with a deadline (never sleeping for a fixed time), and where the built programs are.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace wl::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to path()/name (creating folders) and returns the full path.
  std::string write(const std::string& name, const std::string& content, unsigned mode = 0644) const;

 private:
  std::string path_;
};

// Polls `predicate` every few milliseconds until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::string readFile(const std::string& path);
// The names in a folder, sorted (none when it does not exist).
std::vector<std::string> folderNames(const std::string& folder);
// A file's permission bits (0 when it does not exist).
unsigned fileMode(const std::string& path);

// Paths of the built programs: the wayloft executable and the fake programs.
std::string wayloftBinary();
std::string fakeProgram(const std::string& name);
std::string sourceDir();

}  // namespace wl::test
