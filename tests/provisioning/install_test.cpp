/*
 * Runs the connector installer against a local web service and checks the installed bytes, file
 * modes, leftover files and error texts. The fixture points XDG_CONFIG_HOME and TMPDIR into a
 * sandbox, and routes have to be set before installCloudflared() is called. A release route hands
 * out asset descriptions, whose address and digest lead on to a download route; the failure rows
 * bend a part of that chain or the target folder. Free functions build the callbacks that prepare
 * a row. A cached version answer can outlive a test, so the fixture drops it on teardown.
 */
#include "provisioning/install.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/sha256.hpp"
#include "provisioning/archives.hpp"
#include "provisioning/requirements.hpp"
#include "provisioning/web_service.hpp"

namespace wl::provisioning {
namespace {

using nlohmann::json;
using test::kConnectorDownloads;
using test::kConnectorReleasePath;
using test::readFile;
using test::Sandbox;
using test::TarEntry;
using test::webService;

namespace fs = std::filesystem;

// Expected both for a digest without the "sha256:" prefix and for a download address outside the
// accepted prefix, so the text alone does not tell the two causes apart.
constexpr const char* kUntrusted = "Release lacks a trusted SHA-256 digest; install with Homebrew instead";
// Passed to installCloudflared() by name to reach the archive path, because the default asset for
// this platform is a plain executable.
constexpr const char* kTgz = "cloudflared-darwin-amd64.tgz";
// Both copies are runnable scripts, since the version check executes whatever is installed. Their
// version lines differ, so a test can tell which copy it is looking at.
const std::string kPayload = "#!/bin/sh\necho 'cloudflared version 2025.2.0 (built 2025-02-01)'\n";
const std::string kOldCopy = "#!/bin/sh\necho 'cloudflared version 2024.1.0'\n";

// The members are public because the row builders further down are free functions that work on an
// InstallTest&.
class InstallTest : public ::testing::Test {
 public:
  void SetUp() override {
    webService();
    // The download folder has to exist before TMPDIR names it; tests list it afterwards and expect
    // it to be empty.
    fs::create_directories(tmp());
    ::setenv("XDG_CONFIG_HOME", box.file("config").c_str(), 1);
    ::setenv("TMPDIR", tmp().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    // The version answer is cached per process and not per fixture, so without this a later test
    // could be given one from here.
    invalidateRequirements();
  }

  std::string tmp() const { return box.file("tmp"); }
  std::string managed() const { return box.file("config/Wayloft/bin/cloudflared"); }
  // The path serves as route key and hit counter key, while downloadURL() gives the full address
  // that goes into the release description. The two must stay in step, or the installer would ask
  // for a route nobody serves.
  std::string downloadPath(const std::string& name) const {
    return std::string(kConnectorDownloads) + "2025.2.0/" + name;
  }
  std::string downloadURL(const std::string& name) const { return webService().url(downloadPath(name)); }

  // Serves `bytes` as the asset `name` with its true digest (unless `digest` is given).
  json asset(const std::string& name, const std::string& file, std::optional<std::string> digest = std::nullopt) {
    // The digest and size come from the file on disk at this moment, so the file must be complete
    // before this is called; rewriting it later would turn a good row into a checksum mismatch.
    return {{"name", name},
            {"browser_download_url", downloadURL(name)},
            {"digest", digest ? *digest : "sha256:" + sha256Hex(readFile(file))},
            {"size", fs::file_size(file)}};
  }
  // `routes` is taken by value so that the release route can be added to the caller's download
  // routes. A release route supplied by the caller would be overwritten.
  void serve(const json& assets, json routes = json::object()) {
    routes[kConnectorReleasePath] = {{"json", {{"tag_name", "2025.2.0"}, {"assets", assets}}}};
    webService().setRoutes(routes);
  }
  std::string payloadFile() { return box.write("payload", kPayload, 0644); }

  void installOldCopy() { box.write("config/Wayloft/bin/cloudflared", kOldCopy, 0755); }

  // Nothing half-installed: no temporary download, no staged file, the old copy as it was.
  void expectNothingLeft() {
    EXPECT_EQ(test::folderNames(tmp()), std::vector<std::string>{});
    // Holds only after installOldCopy(), which puts the one expected file there. Comparing whole
    // listings catches a staged file under whatever name.
    EXPECT_EQ(test::folderNames(box.file("config/Wayloft/bin")), std::vector<std::string>{"cloudflared"});
    EXPECT_EQ(readFile(managed()), kOldCopy);
  }

  Sandbox box;
};

// Covers the whole successful path over an existing copy: asset choice, redirect, replacement,
// mode, cleanup and the refreshed version answer.
TEST_F(InstallTest, InstallsThePlainLinuxAssetAndTheNextCheckSeesIt) {
  std::string name = connectorAssetName();
#if defined(__aarch64__)
  EXPECT_EQ(name, "cloudflared-linux-arm64");
#else
  EXPECT_EQ(name, "cloudflared-linux-amd64");
#endif
  installOldCopy();
  // Searches only the managed location, so a connector installed elsewhere on the machine cannot
  // influence the reported version.
  auto find = [&] { return managedBinary(); };
  // This call also fills the cache with the old version. The last check of the test would still
  // see 2024.1.0 if a successful installation did not invalidate it.
  EXPECT_EQ(connectorRequirement(find).version, "cloudflared version 2024.1.0");

  std::string file = payloadFile();
  // Other assets first, and the download is redirected to another host path, as GitHub does.
  json a = asset(name, file);
  // The decoy's name begins with the wanted name and comes first, so choosing by position or by
  // prefix would pick it and fail on its bogus digest.
  serve(json::array({asset(name + ".deb", file, "sha256:00"), a}),
        {{downloadPath(name), {{"status", 302}, {"location", "/objects/blob-1"}}},
         {"/objects/blob-1", {{"file", file}}}});

  Status s = installCloudflared();
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(readFile(managed()), kPayload);
  struct stat st {};
  ASSERT_EQ(::stat(managed().c_str(), &st), 0);
  // The served file has mode 0644, so the execute bits must come from the installer. The mask
  // 07777 also rules out set-user-ID, set-group-ID and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(test::folderNames(tmp()), std::vector<std::string>{});
  EXPECT_EQ(test::folderNames(box.file("config/Wayloft/bin")), std::vector<std::string>{"cloudflared"});
  // Well within the 10-second cache period, the new copy is reported.
  EXPECT_EQ(connectorRequirement(find).version, "cloudflared version 2025.2.0 (built 2025-02-01)");
}

// No old copy is written here, so the installer itself has to create the folders, with access for
// the owner only.
TEST_F(InstallTest, CreatesTheDataFolderPrivately) {
  std::string file = payloadFile();
  serve(json::array({asset(connectorAssetName(), file)}), {{downloadPath(connectorAssetName()), {{"file", file}}}});
  ASSERT_TRUE(installCloudflared().ok());
  struct stat st {};
  ASSERT_EQ(::stat(box.file("config/Wayloft/bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(InstallTest, ArchivesYieldTheFirstRegularFileNamedCloudflared) {
  struct Case {
    const char* name;
    // Kept in archive order, which matters because the first match wins.
    std::vector<TarEntry> entries;
  };
  // Decoys carry other contents than kPayload. In the last row the folder "cloudflared/" is no
  // regular file, "cloudflared.exe" has another name, "./cloudflared" matches, and
  // "other/cloudflared" comes too late, so "second" must not be installed.
  const std::vector<Case> cases = {
      {"top level", {{"cloudflared", TarEntry::file, kPayload}}},
      {"in a subfolder",
       {{"release/", TarEntry::folder}, {"release/README", TarEntry::file, "x"},
        {"release/bin/cloudflared", TarEntry::file, kPayload}}},
      {"a folder of that name first",
       {{"cloudflared/", TarEntry::folder}, {"cloudflared.exe", TarEntry::file, "no"},
        {"./cloudflared", TarEntry::file, kPayload}, {"other/cloudflared", TarEntry::file, "second"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts different bytes back before each case; otherwise the payload left by the previous case
    // would satisfy the comparison.
    installOldCopy();
    std::string file = box.file("release.tgz");
    test::writeTgz(file, c.entries);
    serve(json::array({asset(kTgz, file)}), {{downloadPath(kTgz), {{"file", file}}}});
    Status s = installCloudflared(kTgz);
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(readFile(managed()), kPayload);
    EXPECT_EQ(test::folderNames(tmp()), std::vector<std::string>{});
  }
}

struct FailureCase {
  const char* name;
  // Runs after the old copy is in place and before the installer; it sets the routes and may also
  // change the environment.
  std::function<void(InstallTest&)> setUp;
  std::string message;
  std::string asset = connectorAssetName();
  // False demands that the installer gives up before it asks for the asset. True demands nothing:
  // the hit count is then not checked.
  bool downloadRequested = true;
};

// Serves one asset whose download answers with `route` and whose digest is `digest`.
std::function<void(InstallTest&)> download(json route, std::optional<std::string> digest = std::nullopt,
                                           std::string name = connectorAssetName()) {
  // The callback owns copies of its arguments, because it runs long after the table is built;
  // `mutable` lets it complete its own route.
  return [route, digest, name](InstallTest& f) mutable {
    std::string file = f.payloadFile();
    // A route that does not say what to answer gets the payload, so json::object() means an
    // ordinary good download. A route with only "unsized" would get it too.
    if (!route.contains("file") && !route.contains("zeros") && !route.contains("status") && !route.contains("drop")) {
      route["file"] = file;
    }
    f.serve(json::array({f.asset(name, file, digest)}), {{f.downloadPath(name), route}});
  };
}

// The digest is the archive's true one, so these rows pass the checksum and fail while the archive
// is read. Without `gzip` the same entries are served as a bare tar under the .tgz name.
std::function<void(InstallTest&)> archive(std::vector<TarEntry> entries, bool gzip = true) {
  return [entries, gzip](InstallTest& f) {
    std::string file = f.box.file("release.tgz");
    test::writeTgz(file, entries, gzip);
    f.serve(json::array({f.asset(kTgz, file)}), {{f.downloadPath(kTgz), {{"file", file}}}});
  };
}

// Leaves the release route as the only one, which suits rows that must end before any download.
std::function<void(InstallTest&)> release(json route) {
  return [route](InstallTest&) { webService().setRoutes({{kConnectorReleasePath, route}}); };
}

// The right asset stays downloadable whatever `make` describes, so wrongly accepting a description
// leads to a successful installation and a failing test, not to a chance 404.
std::function<void(InstallTest&)> assets(std::function<json(InstallTest&, const std::string& file)> make) {
  return [make](InstallTest& f) {
    std::string file = f.payloadFile();
    f.serve(make(f, file), {{f.downloadPath(connectorAssetName()), {{"file", file}}}});
  };
}

TEST_F(InstallTest, EachFailureHasItsMessageAndLeavesNothing) {
  const std::string host = "127.0.0.1:" + std::to_string(webService().port());
  const std::string name = connectorAssetName();
  // Well-formed but computed from other bytes: it passes the trust check and fails only when
  // compared with the download.
  const std::string wrong = "sha256:" + sha256Hex("something else");
  // Rows follow the installer's stages. The size rows probe the edges: 4194305 is 4 MiB plus one
  // byte and 209715201 is 200 MiB plus one. For downloads, 157286400 (150 MiB) is already too
  // long, whereas 157286399 gets as far as the checksum.
  const std::vector<FailureCase> cases = {
      {"release forbidden", release({{"status", 403}, {"body", "rate limited"}}), "Release lookup failed: 403 Forbidden",
       name, false},
      {"release unreachable", release({{"drop", true}}), "Request to " + host + " failed: Empty reply from server", name,
       false},
      {"release junk", release({{"body", "<html>rate limit</html>"}}), "Release description is not valid JSON", name,
       false},
      {"release of the wrong shape", release({{"json", {{"assets", "none"}}}}), "Release description is not valid JSON",
       name, false},
      {"release too long", release({{"zeros", 4194305}}), "Release description exceeds size limit", name, false},
      {"no assets", release({{"json", {{"tag_name", "x"}}}}), "No compatible Linux download found", name, false},
      {"only other assets",
       assets([](InstallTest& f, const std::string& file) {
         // One name merely starts with the wanted one and the other belongs to another platform,
         // so only an exact match gives the expected answer.
         return json::array({f.asset(connectorAssetName() + ".deb", file), f.asset("cloudflared-darwin-amd64.tgz", file)});
       }),
       "No compatible Linux download found", name, false},
      {"no digest",
       assets([](InstallTest& f, const std::string& file) {
         json a = f.asset(connectorAssetName(), file);
         a.erase("digest");
         return json::array({a});
       }),
       kUntrusted, name, false},
      {"null digest",
       assets([](InstallTest& f, const std::string& file) {
         json a = f.asset(connectorAssetName(), file);
         // The key is present but holds no string; this must be reported like a missing digest and
         // not as invalid JSON.
         a["digest"] = nullptr;
         return json::array({a});
       }),
       kUntrusted, name, false},
      {"another algorithm",
       assets([](InstallTest& f, const std::string& file) {
         // 128 hex digits is the proper length for SHA-512, so it is the algorithm that is
         // refused, not a malformed value.
         return json::array({f.asset(connectorAssetName(), file, "sha512:" + std::string(128, 'a'))});
       }),
       kUntrusted, name, false},
      {"upper-case algorithm name",
       assets([](InstallTest& f, const std::string& file) {
         // The hash itself is correct, which shows that the algorithm prefix is compared
         // case-sensitively.
         return json::array({f.asset(connectorAssetName(), file, "SHA256:" + sha256Hex(readFile(file)))});
       }),
       kUntrusted, name, false},
      {"download outside the prefix",
       assets([](InstallTest& f, const std::string& file) {
         json a = f.asset(connectorAssetName(), file);
         // Host and path shape are right and only the leading folder differs, so checking the host
         // would not be enough.
         a["browser_download_url"] = webService().url("/someone/else/releases/download/1/" + connectorAssetName());
         return json::array({a});
       }),
       kUntrusted, name, false},
      {"dot segments out of the prefix",
       assets([](InstallTest& f, const std::string& file) {
         json a = f.asset(connectorAssetName(), file);
         // The text does begin with the accepted prefix; only after the ".." segments are resolved
         // does it lead elsewhere.
         a["browser_download_url"] =
             webService().url(std::string(kConnectorDownloads) + "../../../evil/releases/download/x/cloudflared");
         return json::array({a});
       }),
       kUntrusted, name, false},
      {"encoded dot segments",
       assets([](InstallTest& f, const std::string& file) {
         json a = f.asset(connectorAssetName(), file);
         // %2E and %2e both decode to a dot, so these are the same climbing segments in a form
         // that a search for ".." would miss.
         a["browser_download_url"] = webService().url(std::string(kConnectorDownloads) + "%2E%2e/%2e%2E/x/cloudflared");
         return json::array({a});
       }),
       kUntrusted, name, false},
      {"download refused", download({{"status", 404}}), "Download failed: 404 Not Found"},
      {"download broken off", download({{"drop", true}}), "Request to " + host + " failed: Empty reply from server"},
      {"download of exactly the limit", download({{"zeros", 157286400}}, wrong), "Download exceeds size limit"},
      {"unannounced download of the limit", download({{"zeros", 157286400}, {"unsized", true}}, wrong),
       "Download exceeds size limit"},
      {"download one byte under the limit", download({{"zeros", 157286399}}, wrong), "Download checksum mismatch"},
      {"wrong digest", download(json::object(), wrong), "Download checksum mismatch"},
      {"empty digest", download(json::object(), "sha256:"), "Download checksum mismatch"},
      {"archive without the connector",
       archive({{"bin/", TarEntry::folder}, {"bin/cloudflared.exe", TarEntry::file, kPayload},
                {"cloudflared.1", TarEntry::file, "man"}}),
       "Archive does not contain cloudflared", kTgz},
      {"connector only as a folder", archive({{"cloudflared/", TarEntry::folder}, {"cloudflared/x", TarEntry::file, "x"}}),
       "Archive does not contain cloudflared", kTgz},
      {"connector only as a link", archive({{"cloudflared", TarEntry::symlink, "/bin/sh"}}),
       "Archive does not contain cloudflared", kTgz},
      {"connector over 200 MiB", archive({{"cloudflared", TarEntry::file, "", 209715201}}), "Binary exceeds size limit",
       kTgz},
      {"tar without gzip", archive({{"cloudflared", TarEntry::file, kPayload}}, false),
       "The connector archive cannot be read: it is not gzip-compressed", kTgz},
      {"not an archive", download(json::object(), std::nullopt, kTgz),
       "The connector archive cannot be read: Unrecognized archive format", kTgz},
      {"data folder under a file",
       [](InstallTest& f) {
         // A regular file takes the place of the configuration folder, so creating anything
         // beneath it fails with "Not a directory". Release and download are valid, which leaves
         // the folder as the only cause.
         std::string blocker = f.box.write("blocker", "x");
         ::setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
         download(json::object())(f);
       },
       "Cannot create folder " + box.file("blocker") + "/Wayloft/bin: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("XDG_CONFIG_HOME", box.file("config").c_str(), 1);
    installOldCopy();
    c.setUp(*this);
    // Counted just before the call and compared as a difference, so requests made by earlier rows
    // do not matter.
    int before = webService().hits(downloadPath(c.asset));
    Status s = installCloudflared(c.asset);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, c.message);
    if (!c.downloadRequested) {
      EXPECT_EQ(webService().hits(downloadPath(c.asset)), before);
    }
    ::setenv("XDG_CONFIG_HOME", box.file("config").c_str(), 1);
    expectNothingLeft();
  }
}

TEST_F(InstallTest, ASecondInstallationFailsAtOnce) {
  std::string file = payloadFile();
  std::string name = connectorAssetName();
  // The delay keeps the first installation busy long enough for the second to meet it.
  serve(json::array({asset(name, file)}), {{downloadPath(name), {{"file", file}, {"delayMs", 800}}}});
  int before = webService().hits(downloadPath(name));
  Status first;
  // `first` is declared before the thread, so the thread is joined before it is destroyed. It may
  // be read only after the join.
  std::jthread t([&] { first = installCloudflared(); });  // joined also when an assertion fails
  // Once the download has been requested, the first installation is certainly under way; starting
  // the second sooner would leave the winner to chance.
  ASSERT_TRUE(test::waitFor([&] { return webService().hits(downloadPath(name)) > before; }));
  auto start = std::chrono::steady_clock::now();
  Status second = installCloudflared();
  // Far below the 800 ms delay, so the second call was refused and did not wait its turn.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "Installation already in progress");
  t.join();
  EXPECT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(readFile(managed()), kPayload);
  // The lock is released at the end: a new installation runs.
  EXPECT_TRUE(installCloudflared().ok());
}

}  // namespace
}  // namespace wl::provisioning
