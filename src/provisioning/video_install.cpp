/*
 * Finds ffmpeg and ffprobe and installs them from a release. installVideoTools fetches the asset
 * list, has stageAsset download, verify and unpack each file into a staging folder, runs selfTest
 * there and only then renames the files into the tools folder. startVideoInstall runs this on a
 * detached thread and shares its progress with videoToolsState through one mutex-guarded record.
 */
#include "provisioning/video_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/files.hpp"
#include "core/platform.hpp"
#include "core/settings.hpp"
#include "provisioning/files.hpp"
#include "provisioning/release.hpp"

namespace wl::provisioning {
namespace {

using namespace detail;

constexpr std::chrono::seconds kRequestTimeout{600};
constexpr std::chrono::seconds kSelfTestTimeout{10};
constexpr std::uint64_t kInstalledLimit = 314572800;  // 300 MiB; a file this long is refused

#if defined(__APPLE__)
constexpr const char* kPlatform = "darwin-x64";
#else
#if defined(__aarch64__)
constexpr const char* kPlatform = "linux-arm64";
#else
constexpr const char* kPlatform = "linux-x64";
#endif
#endif
const std::string kNoBuild = "No encoder build for " + std::string(platform::kThisComputer);
const std::string kCannotRun = "Downloaded %s cannot run on " + std::string(platform::kThisComputer);

struct InstalledFile {
  const char* name;
  mode_t mode;
};
// This table drives both the staging and the final renames, so a new entry also needs a release
// asset under the name videoAssetName gives it. The mode is used when the file is created.
constexpr std::array<InstalledFile, 4> kFiles{{{"ffmpeg", 0700}, {"ffprobe", 0700}, {"LICENSE", 0600}, {"README", 0600}}};
constexpr std::array<const char*, 2> kPrograms{"ffmpeg", "ffprobe"};

struct VideoInstall {
  std::mutex mu;
  bool running = false;
  std::string error;
};

// Never destroyed: a background installation may still be running while the process exits.
VideoInstall& videoInstall() {
  static auto* v = new VideoInstall;
  return *v;
}

// The pattern must contain "%s", and only the first one is replaced: "Downloaded %s cannot run"
// with "ffprobe" gives "Downloaded ffprobe cannot run".
std::string fill(std::string_view pattern, const std::string& value) {
  std::size_t at = pattern.find("%s");
  std::string out(pattern.substr(0, at));
  out += value;
  out += pattern.substr(at + 2);
  return out;
}

// Decompresses the gzip file `from` (every member, as gunzip does) into `out`, stopping with
// `tooLarge` set once kInstalledLimit bytes would be written.
Status gunzip(int from, const std::string& fromName, int out, const std::string& outPath, bool& tooLarge) {
  tooLarge = false;
  // The descriptor was just used for writing the download, so its offset stands at the end and
  // must go back to the start.
  if (::lseek(from, 0, SEEK_SET) < 0) return systemError("read", fromName, errno);
  // Adding 16 to the window bits makes zlib accept the gzip format only.
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Error("Cannot decompress " + fromName);
  // Ends the stream on every return below; it is declared after inflateInit2 so that a failed
  // start is not ended.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  std::array<unsigned char, 64 * 1024> in{};
  std::array<unsigned char, 64 * 1024> buf{};
  std::uint64_t written = 0;
  bool inMember = false;  // a member has begun and not ended
  bool sawMember = false;
  for (;;) {
    // Input is read only when the last block is used up, so a member that starts in the middle of
    // a block is decoded from the bytes still left there.
    if (z.avail_in == 0) {
      ssize_t n = ::read(from, in.data(), in.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return systemError("read", fromName, errno);
      }
      if (n == 0) {
        // The end of the file is good only between members. A truncated member and an empty file
        // both fail here.
        if (inMember || !sawMember) return Error("Cannot decompress " + fromName + ": unexpected end of file");
        return {};
      }
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
    }
    // Bytes after a finished member are taken as the start of another one, so trailing junk is an
    // error.
    if (!inMember) {
      inMember = true;
      sawMember = true;
    }
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only means that no progress was possible this time; the loop goes on with more
    // input or a fresh output buffer.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return Error("Cannot decompress " + fromName + ": " + (z.msg != nullptr ? z.msg : "invalid data"));
    }
    std::size_t produced = buf.size() - z.avail_out;
    // Checked before writing, so at most 314572799 bytes reach the file. The status is still a
    // success here, so callers must look at tooLarge as well.
    if (written + produced >= kInstalledLimit) {
      tooLarge = true;
      return {};
    }
    if (auto s = writeAll(out, std::string_view(reinterpret_cast<const char*>(buf.data()), produced), outPath); !s) {
      return s;
    }
    written += produced;
    if (rc == Z_STREAM_END) {
      inMember = false;
      // Resets the decoder but keeps next_in and avail_in, which may already point at the next
      // member.
      inflateReset(&z);
    }
  }
}

// Downloads, verifies and decompresses one asset into staging/<file>.
Status stageAsset(const http::Client& client, const ReleaseAsset& asset, const InstalledFile& file,
                  const std::string& staging) {
  // Checked before anything is fetched: an asset without an acceptable address and digest causes
  // no download.
  auto expected = trustedDigest(asset, settings().videoToolsDownloadPrefix);
  if (!expected) return Error("Encoder release lacks a verified checksum");
  auto download = TempFile::create(staging, "download-");
  if (!download) return download.takeError();
  auto got = downloadTo(client, asset.downloadURL, download->fd(), download->path());
  if (!got) return got.takeError();
  // Tested before the status, because downloadTo fills in 200 for an oversized body. That body has
  // no hash to compare, so it is reported as a mismatch.
  if (got->tooLarge) return Error("Encoder checksum mismatch");
  if (got->status != 200) return Error("Encoder download failed: " + got->statusLine);
  // The digest covers the compressed bytes, so it is compared before gunzip reads any of them.
  if (got->sha256 != *expected) return Error("Encoder checksum mismatch");

  std::string target = staging + "/" + file.name;
  // O_EXCL refuses an existing target, so a release that lists the same asset name twice fails on
  // the second one.
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file.mode);
  if (out < 0) return systemError("create", target, errno);
  bool tooLarge = false;
  Status s = gunzip(download->fd(), asset.name, out, target, tooLarge);
  // A write error can show up only at close, so it counts, but it does not replace an earlier
  // error. The file must also be closed before selfTest, as Linux will not run a file that is open
  // for writing.
  if (::close(out) != 0 && s) s = systemError("write", target, errno);
  if (!s) return s;
  if (tooLarge) return Error("Encoder exceeds installation size limit");
  return {};
}

Status selfTest(const std::string& staging) {
  for (const char* program : kPrograms) {
    // Runs the staged copy, not an installed one. A clean exit is not enough: the output must also
    // contain, for example, "ffprobe version".
    auto run = runCaptured({staging + "/" + program, "-version"}, kSelfTestTimeout);
    if (!run || run->timedOut || !run->status.success() ||
        run->output.find(std::string(program) + " version") == std::string::npos) {
      return Error(fill(kCannotRun, program));
    }
  }
  return {};
}

}  // namespace

std::string videoAssetName(const std::string& file) {
  if (file == "ffmpeg" || file == "ffprobe") return file + "-" + kPlatform + ".gz";
  return std::string(kPlatform) + "." + file + ".gz";
}

std::string videoBinDir() {
  std::string data = dataFolder();
  if (data.empty()) return {};
  return data + "/video-tools";
}

std::string videoTool(const std::string& name) {
  std::string tools = videoBinDir();
  for (const std::string& candidate :
       {tools.empty() ? std::string() : tools + "/" + name, "/opt/homebrew/bin/" + name, "/usr/local/bin/" + name}) {
    // The first candidate is empty when there is no data folder; without this test the search
    // would have to handle a bare name.
    if (!candidate.empty() && isExecutableFile(candidate)) return candidate;
  }
  return findOnPath(name);
}

bool videoToolsReady() { return !videoTool("ffmpeg").empty() && !videoTool("ffprobe").empty(); }

nlohmann::ordered_json toJson(const VideoToolsState& s) {
  return {{"installed", s.installed}, {"installing", s.installing}, {"error", s.error}};
}

VideoToolsState videoToolsState() {
  VideoInstall& v = videoInstall();
  std::lock_guard lock(v.mu);
  // installed can be true during an installation or after a failed one, since copies outside the
  // tools folder count too.
  return {videoToolsReady(), v.running, v.error};
}

void startVideoInstall() {
  VideoInstall& v = videoInstall();
  {
    std::lock_guard lock(v.mu);
    if (v.running) return;
    // Set under the lock before the thread exists, so a second call sees it and returns.
    v.running = true;
    v.error.clear();
  }
  // The installation runs without the lock, so state queries never wait for it.
  std::thread([] {
    Status s = installVideoTools();
    VideoInstall& v = videoInstall();
    std::lock_guard lock(v.mu);
    // Cleared together with setting the error under one lock, so a poll cannot see a finished
    // installation without its outcome.
    v.running = false;
    v.error = s ? std::string() : s.error().message;
  }).detach();
}

Status installVideoTools() {
  http::Client client(installerOptions(kRequestTimeout));
  auto assets = fetchRelease(client, settings().videoToolsReleaseURL, "Encoder release lookup failed: ");
  if (!assets) return assets.takeError();

  std::string tools = videoBinDir();
  if (tools.empty()) return Error("Cannot locate the configuration folder");
  if (auto s = wl::makeFolders(tools, 0700); !s) return s;
  // Staging lies inside the tools folder, which keeps the later renames within one file system.
  auto staging = StagingFolder::create(tools, ".install-");
  if (!staging) return staging.takeError();

  for (const InstalledFile& file : kFiles) {
    std::string wanted = videoAssetName(file.name);
    bool found = false;
    for (const ReleaseAsset& asset : *assets) {
      if (asset.name != wanted) continue;
      found = true;
      if (auto s = stageAsset(client, asset, file, staging->path()); !s) return s;
    }
    if (!found) return Error(kNoBuild);
  }
  if (auto s = selfTest(staging->path()); !s) return s;
  for (const InstalledFile& file : kFiles) {
    std::string from = staging->path() + "/" + file.name;
    std::string to = tools + "/" + file.name;
    // Each rename replaces its file in one step, and a process still running the old program keeps
    // its copy.
    if (::rename(from.c_str(), to.c_str()) != 0) return systemError("replace", to, errno);
  }
  return {};
}

}  // namespace wl::provisioning
