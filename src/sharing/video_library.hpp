// A video collection's preparation: one worker per collection probes every video with ffprobe and
// encodes an HLS ladder with ffmpeg (one video at a time in the whole process), in a temporary
// working folder that is removed when the collection closes. Visitors and the dashboard read the
// entries' state through snapshot().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "sharing/shared_file.hpp"

namespace wl {
class Process;
}

namespace wl::sharing {

struct VideoProbe;

// The state of one video, as the dashboard and the player page read it.
struct VideoEntry {
  double progress = 0;  // 0 .. 99 while encoding, 100 when ready; never decreases
  bool playable = false;
  bool direct = false;
  std::string id, name;
  std::int64_t size = 0;
  std::string status = "queued";  // "queued", "preparing", "ready", "failed"
  std::string detail = "Waiting for the encoder";
  double duration = 0;
  std::vector<int> qualities;  // heights of the published renditions, ascending
  bool subtitles = false;
};

void to_json(nlohmann::ordered_json& j, const VideoEntry& e);

struct VideoTools {
  std::string ffmpeg, ffprobe;  // paths
};

struct VideoLimits {
  std::int64_t diskBytes = 21'474'836'480;  // produced files of one collection (20 GiB)
  std::chrono::milliseconds diskCheck{3000};
  std::chrono::milliseconds probeTime{30'000};
  // An ffmpeg that writes no progress line for this long is taken as hung and ended.
  std::chrono::milliseconds stall{120'000};
};

struct VideoSetup {
  VideoTools tools;
  VideoLimits limits;
};

class VideoLibrary : public std::enable_shared_from_this<VideoLibrary> {
 public:
  // Creates the working folder ("wayloft-video-" in the temporary folder) and starts the worker.
  static Result<std::shared_ptr<VideoLibrary>> create(const FileShare& share, VideoTools tools,
                                                      VideoLimits limits = {});
  ~VideoLibrary();

  // Cancels the worker (killing a running ffprobe or ffmpeg) and, in the background, removes the
  // working folder once the worker has ended. Returns at once; idempotent.
  void close();

  const std::string& title() const { return title_; }
  const std::string& dir() const { return dir_; }
  std::vector<VideoEntry> snapshot() const;

  // For serving: the entry of `id` when it is playable now.
  struct Playable {
    bool direct = false;
    const SharedFile* file = nullptr;
  };
  std::optional<Playable> playable(std::string_view id) const;

  // The worker has ended (every video done, or closed). For tests and shutdown.
  bool waitDone(std::chrono::milliseconds timeout) const;
  // The working folder has been removed after close().
  bool waitRemoved(std::chrono::milliseconds timeout) const;

 private:
  VideoLibrary(const FileShare& share, VideoTools tools, VideoLimits limits, std::string dir);

  struct Child;
  void work();
  Status prepare(std::size_t index, const SharedFile& file);
  void update(std::size_t index, const char* status, std::string detail);
  // Runs ffmpeg with the common arguments and `args` on the file; `report` gets encoded seconds.
  Status encodeProgress(const std::vector<std::string>& args, const std::function<void(double)>& report,
                        const SharedFile& file);
  // Runs one tool on the open file as descriptor 3, handing each output line to `onLine`.
  enum class Outcome { exited, startFailed, timedOut, stalled, overCap, cancelled };
  Outcome runTool(const std::vector<std::string>& args, int fd, const std::function<void(const std::string&)>& onLine,
                  std::size_t maxLine, std::optional<std::chrono::milliseconds> timeLimit, bool watchDisk,
                  bool& success);
  std::int64_t producedBytes() const;
  bool cancelled() const { return cancelled_.load(); }

  const std::string title_;
  const std::vector<SharedFile> files_;
  const VideoTools tools_;
  const VideoLimits limits_;
  const std::string dir_;

  mutable std::mutex mu_;  // guards entries_ only
  std::vector<VideoEntry> entries_;

  std::atomic<bool> cancelled_{false};
  std::mutex childMu_;  // guards child_
  std::shared_ptr<Process> child_;

  mutable std::mutex doneMu_;
  mutable std::condition_variable doneCv_;
  bool done_ = false, removed_ = false, closing_ = false;
  int lockFd_ = -1;  // holds the working folder's lock until the folder is removed
};

// Waits until every library of this process has removed its working folder, or the time is up;
// false when some folder may remain. For the process's exit, after every share has been closed.
bool waitVideoCleanup(std::chrono::milliseconds timeout);

// Deletes "wayloft-video-*" folders that a run which ended without closing its collections (a
// crash) left in the temporary folder (or root); folders of live collections, in any process, stay.
void removeStaleVideoFolders(const std::string& root = "");

// Where the tools are (installed copies or the search path); empty paths when missing.
VideoTools findVideoTools();

}  // namespace wl::sharing
