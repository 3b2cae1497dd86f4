/*
 * Runs one background worker per library that probes each shared video, encodes its renditions one
 * after another and records the state in entries_ for readers on other threads. work() takes the
 * process-wide slot, prepare() does a single video, and encodeProgress() and runTool() start the
 * child processes and watch them. The entries, the child and the completion flags each have their
 * own mutex, while the slot and the count of live libraries are shared by the whole process.
 * close() raises the cancel flag before it kills the child, and a separate thread deletes the
 * folder after the worker has ended.
 */
#include "sharing/video_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/system_error.hpp"
#include "provisioning/video_install.hpp"
#include "sharing/video_plan.hpp"

namespace wl::sharing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUnreadable = "Cannot read this video. It may be damaged, encrypted, or use an unsupported format";
constexpr const char* kNoEncoder = "Encoder could not start. Reinstall it from the Video panel";
constexpr const char* kEncodeFailed = "Encoding failed. Check free disk space and try an SDR video";
constexpr const char* kOverCap = "Prepared videos reached the 20 GB session limit. Share fewer videos";
constexpr const char* kPartlyFailed = "Playback available · additional qualities failed";
constexpr std::size_t kMaxLine = 64 * 1024;           // ffmpeg's progress lines
constexpr std::size_t kMaxProbeOutput = 16 << 20;     // ffprobe's JSON

// The process-wide encoder slot: one video in the whole application is prepared at a time.
// The synchronisation objects below are never destroyed: a detached removal thread may still take
// and signal them while the process runs its exit handlers.
std::mutex& slotMu = *new std::mutex;
std::condition_variable& slotCv = *new std::condition_variable;
// Read and written with slotMu held; slotCv is signalled when it turns false and when a library is
// cancelled.
bool slotTaken = false;

// Libraries whose working folder still exists, so that the process can wait for their removal.
std::mutex& liveMu = *new std::mutex;
std::condition_variable& liveCv = *new std::condition_variable;
// Raised by create() and lowered by the removal thread that close() starts, so a library that is
// not closed keeps waitVideoCleanup() waiting until its time is up.
int liveLibraries = 0;

Status makeFolder(const std::string& path) {
  // A path that already exists counts as success, so the call can be repeated.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("Cannot create folder " + path + ": " + systemErrorText(errno));
  return {};
}

// Readers (the player, through the file server) see the old playlist or the whole new one.
Status writeVideoManifest(const std::string& path, const std::string& text) {
  // The text goes to a sibling file first, because rename() replaces its target in one step only
  // within one file system.
  std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("Cannot write " + tmp + ": " + systemErrorText(errno));
  Status written = writeAll(fd, text, tmp);
  // close() can report a delayed write error, so its result counts too, but an earlier error from
  // writeAll() is kept.
  if (::close(fd) != 0 && written) written = fail("Cannot write " + tmp + ": " + systemErrorText(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink() may overwrite errno before the message is built.
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("Cannot replace " + path + ": " + systemErrorText(err));
  }
  return {};
}

// A file that cannot be opened gives an empty string, which rungPublishable() answers with false,
// so the playlist can be polled before ffmpeg has created it.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const VideoEntry& e) {
  j = nlohmann::ordered_json{{"progress", e.progress}, {"playable", e.playable}, {"direct", e.direct},
                             {"id", e.id},             {"name", e.name},         {"size", e.size},
                             {"status", e.status},     {"detail", e.detail},     {"duration", e.duration}};
  // No published rendition yet reads as null, as the dashboard expects.
  if (e.qualities.empty()) j["qualities"] = nullptr;
  else j["qualities"] = e.qualities;
  j["subtitles"] = e.subtitles;
}

bool waitVideoCleanup(std::chrono::milliseconds timeout) {
  std::unique_lock lock(liveMu);
  return liveCv.wait_for(lock, timeout, [] { return liveLibraries == 0; });
}

void removeStaleVideoFolders(const std::string& root) { removeStaleFolders("wayloft-video-", root); }

VideoTools findVideoTools() { return {provisioning::videoTool("ffmpeg"), provisioning::videoTool("ffprobe")}; }

// Builds one entry per file in the order of files_, and neither vector changes its length later.
// That is why update(), work() and playable() can use the same index for both.
VideoLibrary::VideoLibrary(const FileShare& share, VideoTools tools, VideoLimits limits, std::string dir)
    : title_(share.title), files_(share.files), tools_(std::move(tools)), limits_(limits), dir_(std::move(dir)) {
  for (const auto& f : files_) {
    VideoEntry e;
    e.id = f.id;
    e.name = f.name;
    e.size = f.size;
    entries_.push_back(std::move(e));
  }
}

VideoLibrary::~VideoLibrary() {
  if (!removed_ && lockFd_ >= 0) ::close(lockFd_);  // never closed: the folder stays, marked stale
}

Result<std::shared_ptr<VideoLibrary>> VideoLibrary::create(const FileShare& share, VideoTools tools, VideoLimits limits) {
  // Locked while the library lives, so that a later start can remove what a crashed run left.
  auto folder = makeLockedFolder("wayloft-video-");
  if (!folder) return fail("Cannot create the video folder: " + folder.error().message);
  std::shared_ptr<VideoLibrary> self(new VideoLibrary(share, std::move(tools), limits, folder->path));
  // Set before the worker or the caller gets the library, so close() finds the descriptor in
  // place. The count below is likewise raised before a close() can lower it.
  self->lockFd_ = folder->lockFd;
  {
    std::lock_guard lock(liveMu);
    ++liveLibraries;
  }
  // The worker keeps the library alive until it ends.
  std::thread([self] { self->work(); }).detach();
  return self;
}

void VideoLibrary::close() {
  {
    // closing_ is tested and set under one lock, so two concurrent calls cannot both start a
    // removal thread and close lockFd_ twice.
    std::lock_guard lock(doneMu_);
    if (closing_) return;
    closing_ = true;
  }
  // The flag is raised before the child is looked up. runTool() registers its child first and
  // tests the flag afterwards, so a child started during close() is killed by one side or the
  // other.
  cancelled_ = true;
  {
    std::lock_guard lock(childMu_);
    if (child_) child_->signal(SIGKILL);
  }
  {
    std::lock_guard lock(slotMu);  // a worker between its check and its wait sees the flag
  }
  slotCv.notify_all();
  std::thread([self = shared_from_this()] {
    {
      // The folder must not be deleted while the worker can still create files in it. The captured
      // reference keeps the library alive for this wait.
      std::unique_lock lock(self->doneMu_);
      self->doneCv_.wait(lock, [&] { return self->done_; });
    }
    std::error_code ec;
    fs::remove_all(self->dir_, ec);
    ::close(self->lockFd_);
    {
      std::lock_guard lock(self->doneMu_);
      self->removed_ = true;
    }
    self->doneCv_.notify_all();
    {
      // Lowered after the folder's removal and the release of its lock, because the process may
      // exit as soon as waitVideoCleanup() returns.
      std::lock_guard lock(liveMu);
      --liveLibraries;
    }
    liveCv.notify_all();
  }).detach();
}

// Copies under the lock, so the caller gets one consistent state and does not hold up the worker
// while using it.
std::vector<VideoEntry> VideoLibrary::snapshot() const {
  std::lock_guard lock(mu_);
  return entries_;
}

// The returned pointer refers into files_, which is constant, so it stays valid as long as the
// caller keeps the library alive.
std::optional<VideoLibrary::Playable> VideoLibrary::playable(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].id == id && entries_[i].playable) return Playable{entries_[i].direct, &files_[i]};
  return std::nullopt;
}

bool VideoLibrary::waitDone(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(doneMu_);
  return doneCv_.wait_for(lock, timeout, [&] { return done_; });
}

bool VideoLibrary::waitRemoved(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(doneMu_);
  return doneCv_.wait_for(lock, timeout, [&] { return removed_; });
}

void VideoLibrary::update(std::size_t index, const char* status, std::string detail) {
  std::lock_guard lock(mu_);
  entries_[index].status = status;
  entries_[index].detail = std::move(detail);
}

void VideoLibrary::work() {
  for (std::size_t i = 0; i < files_.size(); ++i) {
    {
      std::unique_lock lock(slotMu);
      // Cancellation ends the wait too; otherwise a closed library would sit behind another
      // library's long encode before it could be removed.
      slotCv.wait(lock, [&] { return !slotTaken || cancelled(); });
      if (cancelled()) break;
      slotTaken = true;
    }
    // slotMu is not held during the encode; slotTaken keeps the other workers out, and close() can
    // lock the mutex without waiting for a whole video.
    Status prepared = prepare(i, files_[i]);
    {
      std::lock_guard lock(slotMu);
      slotTaken = false;
    }
    slotCv.notify_all();
    // Tested after the slot is given back, and before the error is looked at, so a killed tool is
    // not shown as a failed video.
    if (cancelled()) break;
    if (!prepared) {
      std::lock_guard lock(mu_);
      auto& e = entries_[i];
      e.status = "failed";
      // The entry may already be playable, directly or through a published rung; the error text
      // would then be misleading.
      e.detail = e.playable ? kPartlyFailed : prepared.error().message;
    }
  }
  {
    std::lock_guard lock(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
}

// Probes the file, encodes the rungs from lowest to highest, then adds the poster and captions. On
// an error, whatever was published stays in the entry, and work() sets the failed state.
Status VideoLibrary::prepare(std::size_t index, const SharedFile& file) {
  update(index, "preparing", "Reading video tracks");
  auto source = openSharedFile(file);
  if (!source) return source.takeError();

  std::vector<std::string> args{tools_.ffprobe};
  for (auto& a : probeArguments()) args.push_back(std::move(a));
  // ffprobe writes a tag's whole value on one line, so its lines may be long; the output as a
  // whole is bounded instead.
  std::string output;
  bool ok = false, tooLong = false;
  // The line callback runs on the reader thread, but runTool() joins that thread before it
  // returns, so output and tooLong need no lock.
  Outcome probed = runTool(
      args, source->fd(),
      [&](const std::string& line) {
        if (output.size() + line.size() > kMaxProbeOutput) tooLong = true;
        else output.append(line).append("\n");
      },
      kMaxProbeOutput, limits_.probeTime, false, ok);
  if (probed != Outcome::exited || !ok) return fail(kUnreadable);
  if (tooLong) return fail("Cannot read video metadata");
  auto probe = parseProbe(output);
  if (!probe) return probe.takeError();
  const VideoProbe& p = *probe;
  if (auto valid = checkProbe(p); !valid) return valid;

  const std::string videoDir = dir_ + "/" + file.id;
  if (auto made = makeFolder(videoDir); !made) return made;
  bool direct = directlyPlayable(p, file.name);
  {
    // A directly playable file can be served from here on, before a rendition exists; for others
    // playable stays false until report() publishes a rung.
    std::lock_guard lock(mu_);
    entries_[index].duration = p.duration;
    entries_[index].direct = direct;
    entries_[index].playable = direct;
  }

  const std::vector<Rung> ladder = videoLadder(p.width, p.height);
  // Holds the finished rungs. report() publishes this text plus the current rung, which is
  // appended for good after its encode has succeeded.
  std::string master = masterHeader();
  for (std::size_t k = 0; k < ladder.size(); ++k) {
    const Rung& rung = ladder[k];
    update(index, "preparing", "Encoding " + std::to_string(rung.height) + "p · H.264 / AAC");
    const std::string rungDir = videoDir + "/" + std::to_string(rung.height);
    if (auto made = makeFolder(rungDir); !made) return made;
    const std::string variant = variantText(rung);
    bool published = false;
    // Runs on the progress reader's thread; the master text changes only between runs.
    auto report = [&, k](double seconds) {
      {
        std::lock_guard lock(mu_);
        double part = std::min(1.0, seconds / p.duration);
        // Each rung has an equal share of 99: halfway through the second of four rungs gives (1 +
        // 0.5) / 4 * 99 = 37.125.
        double pct = std::min(99.0, (static_cast<double>(k) + part) / static_cast<double>(ladder.size()) * 99.0);
        entries_[index].progress = std::max(entries_[index].progress, pct);
      }
      if (published || !rungPublishable(k, readText(rungDir + "/index.m3u8"))) return;
      // A failed write leaves published false, so the next progress line tries again.
      if (!writeVideoManifest(videoDir + "/master.m3u8", master + variant)) return;
      published = true;
      std::lock_guard lock(mu_);
      entries_[index].playable = true;
      if (entries_[index].qualities.size() < k + 1) entries_[index].qualities.push_back(rung.height);
    };
    auto encoded = encodeProgress(rungArguments(p.videoIndex, rungFilter(rung, p.hdr), rung.rateKbps, rungDir),
                                  report, file);
    if (!encoded) return encoded;
    // The last progress line may come before ffmpeg closes the playlist, so the finished one is
    // looked at once more. The reader thread has been joined, so the two calls cannot overlap.
    report(p.duration);
    master += variant;
  }
  // Failed writes inside report() are passed over, but here one fails the video, so "ready"
  // implies a complete master playlist.
  if (auto written = writeVideoManifest(videoDir + "/master.m3u8", master); !written) return written;

  update(index, "preparing", "Finishing preview and captions");
  (void)encodeProgress(posterArguments(p.videoIndex, p.hdr, videoDir + "/poster.jpg"), nullptr, file);
  bool subtitles = false;
  if (p.captionIndex >= 0)
    subtitles = encodeProgress(captionArguments(p.captionIndex, videoDir + "/captions.vtt"), nullptr, file).ok();
  // Poster and caption errors are tolerated, so a kill during those steps would otherwise end as
  // "ready".
  if (cancelled()) return fail("Cancelled");

  std::lock_guard lock(mu_);
  auto& e = entries_[index];
  e.status = "ready";
  e.progress = 100;
  e.playable = true;
  e.detail = "Ready";
  // Rebuilt from the ladder, since a rung whose publication failed in report() is missing from the
  // list.
  e.qualities.clear();
  for (const auto& r : ladder) e.qualities.push_back(r.height);
  e.subtitles = subtitles;
  return {};
}

Status VideoLibrary::encodeProgress(const std::vector<std::string>& args, const std::function<void(double)>& report,
                                    const SharedFile& file) {
  auto source = openSharedFile(file);
  if (!source) return source.takeError();
  std::vector<std::string> full{tools_.ffmpeg};
  for (auto& a : encodeCommonArguments()) full.push_back(std::move(a));
  // The common arguments end with the input, so everything appended here applies to the output.
  full.insert(full.end(), args.begin(), args.end());
  bool ok = false;
  Outcome o = runTool(
      full, source->fd(),
      [&](const std::string& line) {
        if (!report) return;
        if (auto s = progressSeconds(line)) report(*s);
      },
      kMaxLine, std::nullopt, true, ok);
  if (o == Outcome::startFailed) return fail(kNoEncoder);
  if (o == Outcome::overCap) return fail(kOverCap);
  // Stalled and cancelled runs end here as well as a non-zero exit; after a cancellation work()
  // stops before showing the message.
  if (o != Outcome::exited || !ok) return fail(kEncodeFailed);
  return {};
}

// A reader thread consumes the output and reaps the child, while the calling thread enforces the
// limits and kills the child when one is passed. Both threads have finished with the child when
// this returns, and success can be true only if the library was not cancelled.
VideoLibrary::Outcome VideoLibrary::runTool(const std::vector<std::string>& args, int fd,
                                            const std::function<void(const std::string&)>& onLine, std::size_t maxLine,
                                            std::optional<std::chrono::milliseconds> timeLimit, bool watchDisk,
                                            bool& success) {
  success = false;
  if (cancelled()) return Outcome::cancelled;
  ProcessOptions options;
  options.args = args;
  options.joinStderr = false;
  options.descriptor3 = fd;
  auto spawned = Process::spawn(options);
  if (!spawned) return Outcome::startFailed;
  std::shared_ptr<Process> proc(std::move(*spawned));
  {
    std::lock_guard lock(childMu_);
    child_ = proc;
  }
  if (cancelled()) proc->signal(SIGKILL);  // close() ran before the child was registered

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  ExitStatus status;
  // Starts at the launch time, so a tool that never writes a line can stall too. Atomic because
  // the reader updates it without holding mu.
  std::atomic<std::int64_t> lastLine{Clock::now().time_since_epoch().count()};
  std::thread reader([&] {
    LineReader lines(proc->outputFd(), maxLine);
    while (auto line = lines.next()) {
      lastLine = Clock::now().time_since_epoch().count();
      onLine(*line);
    }
    // After an over-long line the rest is drained, so the child never blocks on a full pipe.
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(proc->outputFd(), buf, sizeof buf);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    ExitStatus st = proc->wait();
    {
      std::lock_guard lock(mu);
      status = st;
      ended = true;
    }
    cv.notify_all();
  });

  Outcome outcome = Outcome::exited;
  const auto start = Clock::now();
  auto nextCheck = start + limits_.diskCheck;
  {
    std::unique_lock lock(mu);
    // Sleeps until the next check or the deadline, whichever is earlier, and wakes early when the
    // reader reports the end.
    while (!ended) {
      auto until = nextCheck;
      if (timeLimit) until = std::min(until, start + *timeLimit);
      cv.wait_until(lock, until, [&] { return ended; });
      if (ended) break;
      auto now = Clock::now();
      if (timeLimit && now >= start + *timeLimit) {
        outcome = Outcome::timedOut;
        break;
      }
      if (now < nextCheck) continue;
      nextCheck = now + limits_.diskCheck;
      // Without watchDisk neither the size nor the silence is checked; ffprobe is bounded by its
      // time limit instead.
      if (!watchDisk) continue;
      // Walking the folder can be slow, and the reader needs this mutex to report the end.
      lock.unlock();
      bool over = producedBytes() > limits_.diskBytes;
      auto quiet = now - Clock::time_point(Clock::duration(lastLine.load()));
      lock.lock();
      if (over) {
        outcome = Outcome::overCap;
        break;
      }
      // With the default limits the silence is tested about every 3 s, so a hung ffmpeg is ended
      // roughly 120 to 123 s after its last line.
      if (quiet > limits_.stall) {
        outcome = Outcome::stalled;
        break;
      }
    }
    if (!ended) {
      proc->signal(SIGKILL);
      // The kill closes the child's output, which lets the reader finish and collect the exit
      // status.
      cv.wait(lock, [&] { return ended; });
    }
  }
  // The reader uses this function's locals by reference, so it must end before they go out of
  // scope.
  reader.join();
  {
    std::lock_guard lock(childMu_);
    child_.reset();
  }
  if (cancelled()) return Outcome::cancelled;
  success = status.success();
  return outcome;
}

// Sums the whole working folder, so earlier videos of the collection count towards the limit too.
std::int64_t VideoLibrary::producedBytes() const {
  std::int64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    // ffmpeg renames and replaces files during the walk; one that vanishes is skipped without
    // ending the walk.
    std::error_code fec;
    if (it->is_regular_file(fec)) {
      auto size = it->file_size(fec);
      if (!fec) total += static_cast<std::int64_t>(size);
    }
  }
  return total;
}

}  // namespace wl::sharing
