#include "provisioning/discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/rtnetlink.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/text.hpp"

namespace wl::provisioning {
namespace {

constexpr const char* kUnreadable = "Could not read local listening ports. You can still enter a URL manually";

bool isLoopbackIP(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4-mapped address is the IPv4 address it carries.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// How a listener's host (brackets removed) is reached from here.
std::string offeredHost(const std::string& host) {
  if (host == "::" || host == "::1") return "[::1]";
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && v4.s_addr != INADDR_ANY) return host;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char text[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
      return text;
    }
    return "[" + host + "]";
  }
  return "127.0.0.1";  // "*", "0.0.0.0" and "localhost"
}

std::optional<int> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

std::string readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (1u << 24)) break;
  }
  ::close(fd);
  return out;
}

using SocketTable = std::unordered_map<std::uint64_t, std::string>;  // inode -> lsof-style name

std::optional<std::uint32_t> hexWord(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// lsof's way of naming a socket: "*" for either wildcard address, IPv6 addresses in brackets;
// an IPv6 wildcard that takes no IPv4 connections (IPV6_V6ONLY) is named "[::]", so that it is
// offered at [::1]. `bytes` is the address in network order (4 or 16 bytes).
std::string formatName(int family, const unsigned char* bytes, unsigned port, bool v6only = false) {
  char text[INET6_ADDRSTRLEN] = {0};
  std::string host;
  if (family == AF_INET) {
    in_addr a{};
    std::memcpy(&a, bytes, 4);
    if (a.s_addr == INADDR_ANY) {
      host = "*";
    } else {
      ::inet_ntop(AF_INET, &a, text, sizeof text);
      host = text;
    }
  } else {
    in6_addr a{};
    std::memcpy(&a, bytes, 16);
    if (IN6_IS_ADDR_UNSPECIFIED(&a)) {
      host = v6only ? "[::]" : "*";
    } else {
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
      host = "[" + std::string(text) + "]";
    }
  }
  return host + ":" + std::to_string(port);
}

// "0100007F:0BB8" (tcp) or 32 hex digits and a port (tcp6): each 32-bit word is the kernel's
// native-order view of network-order bytes, so copying the words back restores the address.
std::optional<std::string> socketName(std::string_view local, bool v6, bool v6only) {
  std::size_t colon = local.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view addr = local.substr(0, colon);
  auto port = hexWord(local.substr(colon + 1));
  if (!port || *port > 65535) return std::nullopt;
  std::size_t words = v6 ? 4 : 1;
  if (addr.size() != words * 8) return std::nullopt;
  unsigned char bytes[16] = {0};
  for (std::size_t i = 0; i < words; ++i) {
    auto w = hexWord(addr.substr(i * 8, 8));
    if (!w) return std::nullopt;
    std::memcpy(bytes + i * 4, &*w, 4);
  }
  return formatName(v6 ? AF_INET6 : AF_INET, bytes, *port, v6only);
}

// Listening sockets of one /proc/net table by inode. False when the table cannot be read. The
// tables do not say which IPv6 sockets are IPv6-only; `v6only` is the system's default for them.
bool readTable(const std::string& path, bool v6, bool v6only, SocketTable& out) {
  std::string text = readSmallFile(path);
  if (text.empty()) return false;
  std::size_t pos = text.find('\n');  // the heading line
  while (pos != std::string::npos && pos + 1 < text.size()) {
    std::size_t end = text.find('\n', pos + 1);
    std::string_view line(text.data() + pos + 1, (end == std::string::npos ? text.size() : end) - pos - 1);
    pos = end;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    std::string_view fields[10];
    std::size_t n = 0;
    std::size_t i = 0;
    while (n < 10) {
      while (i < line.size() && line[i] == ' ') ++i;
      if (i >= line.size()) break;
      std::size_t j = line.find(' ', i);
      if (j == std::string_view::npos) j = line.size();
      fields[n++] = line.substr(i, j - i);
      i = j;
    }
    if (n < 10 || fields[3] != "0A") continue;  // 0A is TCP_LISTEN
    std::uint64_t inode = 0;
    auto [p, ec] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
    if (ec != std::errc() || inode == 0) continue;
    if (auto name = socketName(fields[1], v6, v6only)) out.emplace(inode, *name);
  }
  return true;
}

#if defined(__linux__)
// The listening TCP sockets straight from the kernel through sock_diag(7): unlike the /proc/net
// tables, which list every socket (and take the kernel a while when thousands linger in
// TIME_WAIT), the dump is filtered to listening sockets by the kernel. nullopt when the interface
// is not available (some sandboxes), so that the tables serve instead.
std::optional<SocketTable> netlinkSockets() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  SocketTable out;
  std::vector<char> buf(64 * 1024);
  for (int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } req{};
    req.header.nlmsg_len = sizeof req;
    req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.request.sdiag_family = static_cast<std::uint8_t>(family);
    req.request.sdiag_protocol = IPPROTO_TCP;
    req.request.idiag_states = 1u << 10;  // TCP_LISTEN
    req.request.idiag_ext = static_cast<std::uint8_t>(1u << (INET_DIAG_SKV6ONLY - 1));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return std::nullopt;
    }
    for (bool done = false; !done;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      auto len = static_cast<std::size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->idiag_inode == 0) continue;
        unsigned char bytes[16];
        std::memcpy(bytes, m->id.idiag_src, sizeof bytes);
        bool v6only = false;
        int attrLen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
        for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
          if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1)
            v6only = *static_cast<const unsigned char*>(RTA_DATA(a)) != 0;
        }
        out.emplace(m->idiag_inode, formatName(m->idiag_family, bytes, ntohs(m->id.idiag_sport), v6only));
      }
    }
  }
  return out;
}
#endif

Result<SocketTable> tableSockets(const std::string& procRoot) {
  SocketTable sockets;
  std::string bindv6only = readSmallFile(procRoot + "/sys/net/ipv6/bindv6only");
  bool v4 = readTable(procRoot + "/net/tcp", false, false, sockets);
  bool v6 = readTable(procRoot + "/net/tcp6", true, bindv6only.starts_with("1"), sockets);
  if (!v4 && !v6) return Error(kUnreadable);
  return sockets;
}

// The kernel keeps 15 bytes of a command name; lsof's "+c 0" shows the program's full name, so a
// name that may have been cut is completed from the first argument when that starts with it.
std::string commandName(const std::string& procDir) {
  std::string comm = readSmallFile(procDir + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  if (comm.size() < 15) return comm;
  std::string cmdline = readSmallFile(procDir + "/cmdline");
  std::string arg0 = cmdline.substr(0, cmdline.find('\0'));
  std::string base = arg0.substr(arg0.rfind('/') + 1);
  return base.starts_with(comm) ? base : comm;
}

std::optional<std::uint64_t> socketInode(std::string_view link) {
  if (!link.starts_with("socket:[") || !link.ends_with("]")) return std::nullopt;
  link = link.substr(8, link.size() - 9);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(link.data(), link.data() + link.size(), v);
  if (ec != std::errc() || p != link.data() + link.size()) return std::nullopt;
  return v;
}

}  // namespace

nlohmann::ordered_json toJson(const DetectedApp& a) {
  return {{"process", a.process}, {"port", a.port}, {"url", a.url}};
}

std::vector<DetectedApp> selectListeners(const std::vector<Listener>& listeners, std::string_view controlAddress) {
  std::vector<DetectedApp> apps;
  std::set<std::string> seen;
  for (const Listener& l : listeners) {
    std::size_t colon = l.name.rfind(':');
    if (colon == std::string::npos) continue;
    auto port = parsePort(std::string_view(l.name).substr(colon + 1));
    if (!port) continue;
    std::string host = l.name.substr(0, colon);
    if (host.starts_with("[")) host.erase(0, 1);
    if (host.ends_with("]")) host.pop_back();
    // A socket bound to a LAN or other interface only is not reachable through loopback.
    if (host != "*" && host != "0.0.0.0" && host != "::" && host != "localhost" && !isLoopbackIP(host)) continue;
    // The connector and this application's own servers.
    std::string lower = asciiLower(l.command);
    if (lower.find("cloudflared") != std::string::npos || lower.find("wayloft") != std::string::npos ||
        lower.find("way-loft") != std::string::npos) {
      continue;
    }
    // The address that answers: the one the socket is bound to when that is a loopback address
    // (127.0.0.2 is not 127.0.0.1), the IPv6 loopback for an IPv6-only wildcard.
    std::string address = offeredHost(host) + ":" + std::to_string(*port);
    if (address == controlAddress || !seen.insert(address).second) continue;
    apps.push_back({l.command, *port, "http://" + address});
  }
  std::stable_sort(apps.begin(), apps.end(), [](const DetectedApp& a, const DetectedApp& b) { return a.port < b.port; });
  return apps;
}

std::vector<DetectedApp> parseListeners(std::string_view lsofOutput, std::string_view controlAddress) {
  std::vector<Listener> listeners;
  std::string command;
  std::size_t pos = 0;
  while (pos <= lsofOutput.size()) {
    std::size_t end = lsofOutput.find('\n', pos);
    std::string_view line = lsofOutput.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? lsofOutput.size() + 1 : end + 1;
    if (line.size() < 2) continue;
    if (line[0] == 'c') {
      command = std::string(line.substr(1));
    } else if (line[0] == 'n') {
      listeners.push_back({command, std::string(line.substr(1))});
    }
  }
  return selectListeners(listeners, controlAddress);
}

namespace {

// The processes holding the sockets, in process id order and, within one, in descriptor order
// (as lsof lists them). Sockets of processes we may not inspect are left out, as lsof leaves them.
Result<std::vector<Listener>> owners(const std::string& procRoot, const SocketTable& sockets) {
  std::vector<Listener> out;
  if (sockets.empty()) return out;

  std::vector<long> pids;
  DIR* root = ::opendir(procRoot.c_str());
  if (root == nullptr) return Error(kUnreadable);
  while (dirent* e = ::readdir(root)) {
    char* endp = nullptr;
    long pid = std::strtol(e->d_name, &endp, 10);
    if (pid > 0 && *endp == '\0') pids.push_back(pid);
  }
  ::closedir(root);
  std::sort(pids.begin(), pids.end());

  std::vector<std::pair<long, std::string>> found;  // fd number, socket name
  char link[64];
  for (long pid : pids) {
    std::string procDir = procRoot + "/" + std::to_string(pid);
    std::string fdDir = procDir + "/fd";
    int dfd = ::open(fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;  // another user's process, or one that just ended
    DIR* d = ::fdopendir(dfd);
    if (d == nullptr) {
      ::close(dfd);
      continue;
    }
    found.clear();
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link - 1);
      if (n <= 0) continue;
      auto inode = socketInode(std::string_view(link, static_cast<std::size_t>(n)));
      if (!inode) continue;
      auto it = sockets.find(*inode);
      if (it != sockets.end()) found.emplace_back(std::strtol(e->d_name, nullptr, 10), it->second);
    }
    ::closedir(d);
    if (found.empty()) continue;
    std::sort(found.begin(), found.end());
    std::string command = commandName(procDir);
    for (auto& [fd, name] : found) out.push_back({command, name});
  }
  return out;
}

}  // namespace

Result<std::vector<Listener>> procListeners(const std::string& procRoot) {
  auto sockets = tableSockets(procRoot);
  if (!sockets) return sockets.takeError();
  return owners(procRoot, *sockets);
}

Result<std::vector<DetectedApp>> discoverWithLsof(const std::string& lsofPath, std::string_view controlAddress) {
  auto run = runCaptured({lsofPath, "+c", "0", "-nP", "-iTCP", "-sTCP:LISTEN", "-Fpcn"}, std::chrono::seconds(5));
  if (!run) return Error(kUnreadable);
  if ((run->status.success() && !run->timedOut) || !run->output.empty()) {
    return parseListeners(run->output, controlAddress);
  }
  // lsof's way of saying that nothing matched.
  if (!run->timedOut && run->status.code == 1) return std::vector<DetectedApp>{};
  return Error(kUnreadable);
}

Result<std::vector<DetectedApp>> discoverApps(const std::string& controlAddress) {
#if defined(__linux__)
  auto sockets = netlinkSockets();
  Result<std::vector<Listener>> listeners =
      sockets ? owners("/proc", *sockets) : procListeners("/proc");
  if (!listeners) return listeners.takeError();
  return selectListeners(*listeners, controlAddress);
#else
  return discoverWithLsof("/usr/sbin/lsof", controlAddress);
#endif
}

}  // namespace wl::provisioning
