/*
 * Gives tests a unique temporary folder that lives as long as its Sandbox, a polling wait, and
 * small file helpers that take plain paths and keep no state. The paths of the built programs come
 * from compile-time macros.
 */
#include "support/sandbox.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace wl::test {

Sandbox::Sandbox() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "wayloft-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

Sandbox::~Sandbox() {
  // With an error code remove_all reports a failed deletion there, and the destructor does not
  // throw.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string Sandbox::write(const std::string& name, const std::string& content, unsigned mode) const {
  std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
  return p.string();
}

bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The predicate is tried before the clock, so a zero timeout still tests it once.
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> folderNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // On an error the iterator equals the end, which leaves the list empty.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned fileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string wayloftBinary() { return std::string(WAYLOFT_TEST_BINARY_DIR) + "/wayloft"; }
std::string fakeProgram(const std::string& name) { return std::string(WAYLOFT_TEST_BINARY_DIR) + "/fakes/" + name; }
std::string sourceDir() { return WAYLOFT_SOURCE_DIR; }

}  // namespace wl::test
