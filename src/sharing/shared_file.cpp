/*
 * Turns paths picked by the user into pinned file records, and later opens those files only if
 * they still match. inspectSharedFile resolves a path and records identity, size and modification
 * time from the open descriptor; stageFiles collects such records into a draft. openSharedFile
 * compares the same values again before it hands out a descriptor. The JSON functions give clients
 * a reduced view, while savedShare and restoreFileShare carry the full record, pins and secret
 * included, through storage, so the check still works after a restart.
 */
#include "sharing/shared_file.hpp"

#include "core/time.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <set>

#include <nlohmann/json.hpp>

#include "core/mime.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace wl::sharing {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The last element of a path as the user gave it ("a/b/" names "b").
std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path without a slash is returned whole, and "/" alone gives empty text.
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Whole nanoseconds, so that two writes within the same second can still be told apart where the
// file system records it.
std::int64_t mtimeNS(const struct ::stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The length must match exactly; upper and lower case digits both pass.
bool isHex(std::string_view s, std::size_t digits) {
  if (s.size() != digits) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Thrown by the readers below on a value of the wrong type and caught in restoreFileShare; it does
// not leave this file.
struct ReadError {};

// A null value counts as absent, so the readers below give their default for both. The pointer is
// into obj and lives only as long as it does.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string text(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_string()) throw ReadError{};
  return v->get<std::string>();
}

// A number with a fraction part, even 3.0, is refused rather than rounded.
std::int64_t integer(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v) return 0;
  if (!v->is_number_integer()) throw ReadError{};
  return v->get<std::int64_t>();
}

bool flag(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) throw ReadError{};
  return v->get<bool>();
}

}  // namespace

// A negative descriptor means that nothing is owned, as after release() or a failed open.
OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  // Without this test, assigning an object to itself would close the descriptor and then keep its
  // dead number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

// Device 2049 and inode 131 give "2049:131". The inode alone would not do, since two file systems
// can use the same number.
std::string fileIdentity(const struct ::stat& st) {
  // Linux always reports both numbers; a zero inode is what file systems without stable ones give.
  if (st.st_ino == 0) return {};
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::string localTimestamp(std::int64_t modNS) { return rfc3339Local(0, modNS); }

// Messages name the file as the user gave it, while the record takes the name and path of the
// resolved target; for a link the two can differ.
Result<SharedFile> inspectSharedFile(const std::string& path) {
  char resolved[PATH_MAX];
  if (path.empty() || ::realpath(path.c_str(), resolved) == nullptr) return fail("Could not open " + lastElement(path));
  std::string real = resolved;  // realpath's result is absolute

  struct ::stat st{};
  // Checked before opening, because merely opening a device can have side effects.
  if (::lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("Choose regular files, not folders or devices");
  // Non-blocking, so that a file swapped for a FIFO between the check and the open cannot hang us.
  OpenFile file(::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd() < 0) return fail("Could not read " + lastElement(path));
  // Fills st again from the open descriptor, so the identity, size and time recorded below belong
  // to the file that was opened, even if the path changed since the first check.
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("Choose regular files, not folders or devices");

  SharedFile f;
  auto id = randomID(16);
  if (!id) return id.takeError();
  f.id = *id;
  // File names are bytes on Linux; the name shown and sent in JSON must be UTF-8 (the path keeps
  // the real bytes).
  f.name = validUTF8(lastElement(real));
  auto dot = f.name.find_last_of('.');
  // Only the last extension counts: "a.tar.gz" is looked up as ".gz". A name without a dot gets
  // the generic binary type.
  f.type = dot == std::string::npos ? "application/octet-stream" : mediaTypeFor(f.name.substr(dot));
  // Parameters are cut off, so "text/plain; charset=utf-8" becomes "text/plain"; the thumbnail
  // test below compares bare types.
  if (auto semi = f.type.find(';'); semi != std::string::npos) f.type.resize(semi);
  f.identity = fileIdentity(st);
  if (f.identity.empty()) return fail("Stable file access is unavailable on this platform");
  f.size = st.st_size;
  f.modNS = mtimeNS(st);
  // The tag mixes in the random file id, so the same unchanged file staged twice gets two tags.
  f.etag = "\"" + sha256Hex(f.id + ":" + std::to_string(f.size) + ":" + std::to_string(f.modNS)) + "\"";
  f.thumbnail = (f.type == "image/jpeg" || f.type == "image/png" || f.type == "image/gif") && f.size <= kThumbnailSourceLimit;
  // Moved last, since the name above is still taken from it.
  f.path = std::move(real);
  return f;
}

Result<std::optional<FileDraft>> stageFiles(const std::vector<std::string>& paths, bool video) {
  if (paths.empty()) return std::optional<FileDraft>();
  // Counts the paths before repeats are dropped, so 201 paths are refused even if two of them name
  // the same file.
  if (paths.size() > kMaxShareFiles) return fail("Select up to " + std::to_string(kMaxShareFiles) + " files per share");
  FileDraft d;
  d.video = video;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    auto f = inspectSharedFile(p);
    if (!f) return f.takeError();
    // The first occurrence keeps its place. Two hard links to one file have different resolved
    // paths, so both stay.
    if (seen.insert(f->path).second) d.files.push_back(std::move(*f));
  }
  auto id = randomID(16);
  if (!id) return id.takeError();
  d.id = *id;
  // A steady clock, so the draft's age does not jump when the system time is changed.
  d.created = std::chrono::steady_clock::now();
  return std::optional<FileDraft>(std::move(d));
}

Result<OpenFile> openSharedFile(const SharedFile& f) {
  struct ::stat byPath{};
  // lstat does not follow a link, so a symbolic link that has taken the file's place is refused
  // here.
  if (::lstat(f.path.c_str(), &byPath) != 0 || !S_ISREG(byPath.st_mode)) return fail("File is no longer available");
  OpenFile file(::open(f.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd() < 0) return fail("File is no longer available");
  struct ::stat opened{};
  // Device and inode reveal a replaced file, size and time one edited in place. Comparing with
  // byPath as well catches a swap between the lstat and the open.
  bool same = ::fstat(file.fd(), &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == byPath.st_dev &&
              opened.st_ino == byPath.st_ino && fileIdentity(opened) == f.identity && opened.st_size == f.size &&
              mtimeNS(opened) == f.modNS;
  if (!same) return fail("File changed. Ask the sender to share it again");
  return file;
}

// Path and identity are left out here; only savedShare writes them.
void to_json(ordered_json& j, const SharedFile& f) {
  j = ordered_json{{"id", f.id},         {"name", f.name},           {"size", f.size},
                   {"type", f.type},     {"modified", localTimestamp(f.modNS)},
                   {"thumbnail", f.thumbnail}, {"etag", f.etag}};
}

void to_json(ordered_json& j, const FileShare& s) {
  j = ordered_json::object();
  // The key appears only when true; a reader must take its absence as false.
  if (s.video) j["video"] = true;
  j["title"] = s.title;
  j["files"] = s.files;
}

void to_json(ordered_json& j, const FileDraft& d) {
  j = ordered_json::object();
  if (d.video) j["video"] = true;
  j["id"] = d.id;
  j["files"] = d.files;
}

// The keys must match those that restoreFileShare reads. The time is kept as raw nanoseconds
// because openSharedFile compares it exactly.
ordered_json savedShare(const FileShare& s) {
  ordered_json j = ordered_json::object();
  if (s.video) j["video"] = true;
  j["title"] = s.title;
  j["secret"] = s.secret;
  // "files" is added last on purpose: the object keeps its members in a vector, so another key
  // added to j could leave this reference dangling.
  ordered_json& files = j["files"] = ordered_json::array();
  for (const auto& f : s.files)
    files.push_back(ordered_json{{"identity", f.identity}, {"id", f.id},     {"path", f.path},
                                 {"name", f.name},         {"size", f.size}, {"type", f.type},
                                 {"modNS", f.modNS},       {"thumbnail", f.thumbnail}, {"etag", f.etag}});
  return j;
}

// A wrong type anywhere gives the "could not be read" message, whereas well-formed data with
// unacceptable values gives one of the "Invalid saved" messages.
Result<std::optional<FileShare>> restoreFileShare(const json& saved) {
  if (saved.is_null()) return std::optional<FileShare>();
  try {
    if (!saved.is_object()) throw ReadError{};
    FileShare s;
    s.video = flag(saved, "video");
    s.title = text(saved, "title");
    s.secret = text(saved, "secret");
    const json* files = member(saved, "files");
    if (files && !files->is_array()) throw ReadError{};
    // Every entry is read before any is checked, as a decoder of the whole document would.
    if (files)
      for (const auto& e : *files) {
        if (!e.is_object()) throw ReadError{};
        SharedFile f;
        f.identity = text(e, "identity");
        f.id = text(e, "id");
        f.path = text(e, "path");
        f.name = text(e, "name");
        f.size = integer(e, "size");
        f.type = text(e, "type");
        f.modNS = integer(e, "modNS");
        f.thumbnail = flag(e, "thumbnail");
        f.etag = text(e, "etag");
        s.files.push_back(std::move(f));
      }
    // A missing "files" member arrives here as an empty list and is refused.
    if (!isHex(s.secret, 64) || s.files.empty() || s.files.size() > kMaxShareFiles) return fail("Invalid saved file share");
    std::set<std::string> ids;
    // Each id must be unique within the share, and the pins must be present, or openSharedFile
    // would have nothing to compare with.
    for (const auto& f : s.files)
      if (!isHex(f.id, 32) || !ids.insert(f.id).second || !f.path.starts_with("/") || f.size < 0 || f.etag.empty() ||
          f.identity.empty())
        return fail("Invalid saved shared file");
    return std::optional<FileShare>(std::move(s));
  } catch (const ReadError&) {
    return fail("Saved tunnel data could not be read");
  } catch (const json::exception&) {
    return fail("Saved tunnel data could not be read");
  }
}

}  // namespace wl::sharing
