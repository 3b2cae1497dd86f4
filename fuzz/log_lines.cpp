// A connector's output as the log reader takes it in: split into lines by LineReader (under a
// line limit chosen by the first byte), each line redacted, made valid UTF-8, scanned for the
// quick-tunnel URL, cut for display and kept in the tunnel's ring of lines, which must always
// encode as JSON. The steps are those of Manager::readLogs, in its order.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/text.hpp"
#include "support.hpp"
#include "tunnels/connector.hpp"
#include "tunnels/tunnel.hpp"

namespace {

// The two secrets a run redacts: its connector token and the account's API token. The seed
// corpus holds lines that carry them.
const std::vector<std::string> kSecrets = {
    "eyJhIjoiMDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWYiLCJ0IjoiZmFrZSJ9",
    "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFy",
};

constexpr std::size_t kMaxShownLine = 4096;  // as the log reader shows lines

int memoryFile(std::string_view bytes) {
  int fd = memfd_create("connector-output", MFD_CLOEXEC);
  if (fd < 0) wl::fuzz::fail("memfd_create");
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) wl::fuzz::fail("write to the memory file");
    at += static_cast<std::size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wl;
  using fuzz::check;
  if (size == 0) return 0;
  std::size_t maxLine = 1 + data[0] * 32u;
  std::string_view output = fuzz::asText(data + 1, size - 1);

  int fd = memoryFile(output);
  LineReader reader(fd, maxLine);
  tunnels::Tunnel t;
  std::size_t total = 0;
  while (auto line = reader.next()) {
    check(line->size() <= maxLine, "a line handed on is within the line limit");
    check(line->find('\n') == std::string::npos, "a line holds no line feed");
    total += line->size() + 1;
    check(total <= output.size() + 1, "lines never hold more than was read");

    std::string redacted = tunnels::redactCloudSecrets(*line, kSecrets);
    std::string clean = validUTF8(redacted);
    check(fuzz::validUtf8(clean), "a line made valid is well-formed UTF-8");
    if (fuzz::validUtf8(redacted)) check(clean == redacted, "valid text is left as it is");
    for (const auto& s : kSecrets) check(clean.find(s) == std::string::npos, "a secret never survives redaction");
    check(!RE2::PartialMatch(clean, tunnels::patterns().cloudToken), "no token-like text survives redaction");

    if (std::string url = tunnels::findPublicURL(clean); !url.empty()) {
      check(url.starts_with("https://") && url.ends_with(".trycloudflare.com"), "a public URL is a quick-tunnel URL");
      check(clean.find(url) != std::string::npos, "a public URL is taken from the line");
    }
    std::string shown = cutToBytes(clean, kMaxShownLine);
    check(shown.size() <= kMaxShownLine, "a shown line is within its size");
    check(fuzz::validUtf8(shown), "a shown line is well-formed UTF-8");
    if (clean.size() <= kMaxShownLine) check(shown == clean, "a short line is shown whole");
    else check(shown.ends_with("\u2026") && clean.starts_with(shown.substr(0, shown.size() - 3)),
               "a long line is shown as its start and an ellipsis");
    t.appendLog(shown);
    check(t.logs.size() <= tunnels::kMaxLogLines, "the ring keeps at most its size");
    check(t.logs.back() == shown, "the newest line is last");
  }
  close(fd);
  // The state answer carries the lines: it must always encode.
  nlohmann::ordered_json j = t;
  try {
    (void)j.dump();
  } catch (const nlohmann::json::exception& e) {
    fuzz::fail(e.what());
  }
  return 0;
}
