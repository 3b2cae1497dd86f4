/*
 * Downloads a release asset, verifies it and puts the program it holds in place of the managed
 * copy. The asset's digest must be known before the download starts, and must match before the
 * file is opened as a payload. The payload then streams the program into a staging file beside the
 * target, which is renamed over it as the last step. One process-wide lock covers the whole
 * sequence, and success drops the cached requirement results.
 */
#include "provisioning/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/files.hpp"
#include "core/platform.hpp"
#include "core/settings.hpp"
#include "provisioning/files.hpp"
#include "provisioning/release.hpp"
#include "provisioning/requirements.hpp"

namespace wl::provisioning {
namespace {

using namespace detail;

constexpr std::chrono::seconds kRequestTimeout{180};
constexpr la_int64_t kBinaryLimit = 209715200;  // 200 MiB

const std::string kNoDownload = "No compatible " + std::string(platform::kSystemName) + " download found";
const std::string kNoFolder = "Cannot locate " + std::string(platform::kConfigFolder);

// Held from the start to the end of an installation; a second one does not wait for it.
std::mutex installLock;

Error archiveError(archive* a) {
  const char* why = archive_error_string(a);
  return Error(std::string("The connector archive cannot be read: ") + (why != nullptr ? why : "unknown error"));
}

// Ignores trailing slashes: "./bin/cloudflared" gives "cloudflared", "a/b/" gives "b", and "/"
// gives an empty string.
std::string lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The bytes to install, from the verified download: the first regular file named "cloudflared"
// of a gzip tar archive, or the download itself.
class Payload {
 public:
  virtual ~Payload() = default;
  virtual Status copyTo(TempFile& out) = 0;
};

// Reads the program straight out of the archive, with no unpacking to disk in between. The
// descriptor is borrowed and must stay open until copying is done.
class ArchivePayload : public Payload {
 public:
  static Result<std::unique_ptr<ArchivePayload>> open(int fd) {
    auto p = std::unique_ptr<ArchivePayload>(new ArchivePayload);
    archive* a = p->a_.get();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    // Reading starts at the descriptor's current offset, so it is rewound to cover the download
    // from its first byte.
    if (::lseek(fd, 0, SEEK_SET) < 0) return systemError("read", "the downloaded connector", errno);
    if (archive_read_open_fd(a, fd, 64 * 1024) != ARCHIVE_OK) return archiveError(a);
    for (;;) {
      archive_entry* entry = nullptr;
      int rc = archive_read_next_header(a, &entry);
      if (rc == ARCHIVE_EOF) return Error("Archive does not contain cloudflared");
      // A warning still yields a usable entry, so the search goes on; other codes end it.
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archiveError(a);
      // libarchive also reads an uncompressed tar; the release publishes gzip-compressed ones.
      if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
        return Error("The connector archive cannot be read: it is not gzip-compressed");
      }
      // Folders and links are passed over even when they carry the right name.
      if (archive_entry_filetype(entry) != AE_IFREG) continue;
      const char* name = archive_entry_pathname(entry);
      if (name == nullptr || lastElement(name) != "cloudflared") continue;
      if (archive_entry_size(entry) > kBinaryLimit) return Error("Binary exceeds size limit");
      // The archive now stands at the start of this entry's data, which is where copyTo picks up.
      // Reading another header here would skip the program.
      return p;
    }
  }

  Status copyTo(TempFile& out) override {
    char buf[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a_.get(), buf, sizeof buf);
      // Zero marks the end of this entry, not of the archive; later entries are not read.
      if (n == 0) return {};
      if (n < 0) return archiveError(a_.get());
      if (auto s = out.writeAll(std::string_view(buf, static_cast<std::size_t>(n))); !s) return s;
    }
  }

 private:
  ArchivePayload() : a_(archive_read_new(), &archive_read_free) {}
  std::unique_ptr<archive, decltype(&archive_read_free)> a_;
};

class PlainPayload : public Payload {
 public:
  static Result<std::unique_ptr<PlainPayload>> open(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
      return systemError("read", "the downloaded connector", errno);
    }
    // The limit is inclusive: a file of exactly 209715200 bytes passes.
    if (st.st_size > kBinaryLimit) return Error("Binary exceeds size limit");
    return std::unique_ptr<PlainPayload>(new PlainPayload(fd));
  }

  Status copyTo(TempFile& out) override {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n == 0) return {};
      if (n < 0) {
        // A read interrupted by a signal before it delivered data is simply repeated.
        if (errno == EINTR) continue;
        return systemError("read", "the downloaded connector", errno);
      }
      if (auto s = out.writeAll(std::string_view(buf, static_cast<std::size_t>(n))); !s) return s;
    }
  }

 private:
  explicit PlainPayload(int fd) : fd_(fd) {}
  int fd_;
};

Status install(const std::string& assetName) {
  http::Client client(installerOptions(kRequestTimeout));
  const Settings& cfg = settings();

  auto assets = fetchRelease(client, cfg.connectorReleaseURL, "Release lookup failed: ");
  if (!assets) return assets.takeError();
  const ReleaseAsset* asset = nullptr;
  for (const auto& a : *assets) {
    if (a.name == assetName) {
      asset = &a;
      break;
    }
  }
  if (asset == nullptr) return Error(kNoDownload);
  // Without a digest there is nothing to check the download against, so installation stops before
  // any of it is fetched.
  auto expected = trustedDigest(*asset, cfg.connectorDownloadPrefix);
  if (!expected) return Error("Release lacks a trusted SHA-256 digest; install with Homebrew instead");

  // Declared before the payload, which reads through this descriptor: locals are destroyed in
  // reverse order, so the file outlives its reader.
  auto download = TempFile::create(tempFolder(), "cloudflared-download-");
  if (!download) return download.takeError();
  auto got = downloadTo(client, asset->downloadURL, download->fd(), download->path());
  if (!got) return got.takeError();
  if (got->tooLarge) return Error("Download exceeds size limit");
  if (got->status != 200) return Error("Download failed: " + got->statusLine);
  // Must stay ahead of the payload step, so that the archive parser sees only bytes that match the
  // digest.
  if (got->sha256 != *expected) return Error("Download checksum mismatch");

  std::unique_ptr<Payload> payload;
  if (assetName.ends_with(".tgz")) {
    auto p = ArchivePayload::open(download->fd());
    if (!p) return p.takeError();
    payload = std::move(*p);
  } else {
    auto p = PlainPayload::open(download->fd());
    if (!p) return p.takeError();
    payload = std::move(*p);
  }

  std::string target = managedBinary();
  if (target.empty()) return Error(kNoFolder);
  std::string folder = target.substr(0, target.rfind('/'));
  if (auto s = wl::makeFolders(folder, 0700); !s) return s;
  // Staged in the target's own folder because a rename cannot cross file systems, and the system's
  // temporary folder may be on another one.
  auto staged = TempFile::create(folder, ".install-");
  if (!staged) return staged.takeError();
  if (auto s = payload->copyTo(*staged); !s) return s;
  // The staging file was created with mode 0600. Setting 0755 before the rename means the target
  // path does not show a copy that cannot be executed.
  if (::fchmod(staged->fd(), 0755) != 0) return systemError("change the permissions of", staged->path(), errno);
  // The rename replaces the managed copy atomically: a running connector keeps its old file and
  // the next start uses the new one.
  return staged->renameTo(target);
}

}  // namespace

// The Apple test comes first, so an ARM Mac also gets the amd64 archive and the ARM name is used
// on other systems.
std::string connectorAssetName() {
#if defined(__APPLE__)
  return "cloudflared-darwin-amd64.tgz";
#elif defined(__aarch64__)
  return "cloudflared-linux-arm64";
#else
  return "cloudflared-linux-amd64";
#endif
}

Status installCloudflared() { return installCloudflared(connectorAssetName()); }

Status installCloudflared(const std::string& assetName) {
  // Trying the lock instead of waiting makes a second request fail at once. The lock is released
  // on every return, including failures.
  std::unique_lock lock(installLock, std::try_to_lock);
  if (!lock.owns_lock()) return Error("Installation already in progress");
  Status s = install(assetName);
  // The next readiness check runs the new copy, not a cached answer about the old one.
  if (s) invalidateRequirements();
  return s;
}

}  // namespace wl::provisioning
