// A session room under its normal load and under a join flood: 8 members (the host and 7 admitted
// guests) poll "state" every second and chat every other second, first alone, then while outside
// clients send 1,000 join attempts a second. The room runs in a child process, so its CPU time is
// its own; every client speaks HTTP/1.1 over kept-alive loopback connections.
//
//   bench_sessions [seconds per phase, default 10] [join attempts per second, default 1000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/server.hpp"
#include "sessions/screen_room.hpp"

using namespace std::chrono;
using nlohmann::json;

namespace {

// The parent forks the room into a child, reads one line from it over a pipe (address, prefix,
// host token), admits the guests and then calls run() twice, without and with the flood. Inside
// run() each thread owns its own Conn, so sockets and buffers need no lock; the Phase counters are
// shared and guarded by one mutex. The child lives for as long as the parent holds the write end
// of the other pipe, so closing that end after the second phase is what stops the room.
struct Target {
  std::string address, prefix;
  int port = 0;
};

// One kept-alive connection; reconnects after the server closed it.
class Conn {
 public:
  explicit Conn(const Target& t) : t_(t) {}
  ~Conn() { drop(); }
  // Sends one request and returns the status (0 on a transport failure) and the body.
  std::pair<int, std::string> request(const std::string& method, const std::string& rest, const std::string& body,
                                      const std::string& token) {
    // A kept-alive socket that the server closed while idle shows it only on the next send or
    // read, so a failure there drops the socket and the second attempt opens a new one. A refused
    // connect returns at once, without a retry.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !connect()) return {0, ""};
      // The prefix and rest are joined without a separator, so any slash between them has to come
      // from the prefix.
      std::string req = method + " " + t_.prefix + rest + " HTTP/1.1\r\nHost: " + t_.address + "\r\n";
      if (!token.empty()) req += "X-Session-Token: " + token + "\r\n";
      if (method == "POST") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
      req += "\r\n" + body;
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the process. A partial send counts as a failure too.
      if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        drop();
        continue;
      }
      auto r = read();
      if (r.first == 0) {
        drop();
        continue;
      }
      return r;
    }
    return {0, ""};
  }

 private:
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without TCP_NODELAY a small request could wait for an earlier acknowledgement, and that
    // delay would show up in the measured latency.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(t_.port));
    // Connections go to loopback whatever the target's address says; that string is used for the
    // Host header alone.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      drop();
      return false;
    }
    // Bytes left over from a dropped connection would otherwise be parsed as the start of the next
    // response.
    buf_.clear();
    return true;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Blocks until some bytes arrive and appends them; false means the peer closed (0) or the
  // receive failed (negative).
  bool fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  std::pair<int, std::string> read() {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {0, ""};
    std::string head = buf_.substr(0, end);
    // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 200 OK" yields 200 from offset 9.
    int status = std::atoi(head.c_str() + 9);
    std::size_t len = 0;
    // Header names are case-insensitive, so the search runs on a lowered copy.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (auto p = lower.find("content-length:"); p != std::string::npos) len = std::stoul(lower.substr(p + 15));
    bool close = lower.find("connection: close") != std::string::npos;
    // The 4 is the blank line's "\r\n\r\n": a head of 60 bytes with a length of 20 is complete at
    // 84 bytes. With no Content-Length the body is taken as empty.
    while (buf_.size() < end + 4 + len)
      if (!fill()) return {0, ""};
    std::string body = buf_.substr(end + 4, len);
    buf_.erase(0, end + 4 + len);
    // Dropping now makes the next request connect afresh instead of spending its first attempt on
    // a dying socket.
    if (close) drop();
    return {status, body};
  }

  Target t_;
  int fd_ = -1;
  std::string buf_;
};

double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The process name in parentheses may itself hold spaces, so parsing starts after the last ')'
  // and the space behind it; the first field read there is number 3.
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  // Both times are in clock ticks: 250 ticks at 100 per second give 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Phase {
  std::vector<double> stateMs;
  int stateFailures = 0, chatOK = 0, chatRefused = 0;
  long joinsSent = 0, joinsAccepted = 0, joinsLimited = 0, joinsOther = 0;
  double cpu = 0, seconds = 0;
};

// Takes a copy because it sorts. With 80 samples, 0.5 picks index 40 and 0.99 picks 79; 1.0 would
// give 80 and is clamped to the last, the maximum.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

Phase run(const Target& t, const std::vector<std::string>& tokens, pid_t room, int seconds, int joinRate) {
  Phase ph;
  std::mutex mu;
  std::atomic<bool> stop{false};
  auto start = steady_clock::now();
  double cpu0 = cpuSeconds(room);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    threads.emplace_back([&, i] {
      Conn c(t);
      // Spreads the members over the first second: with 8 tokens they start 125 ms apart instead
      // of all at once.
      auto next = start + milliseconds(static_cast<long>(i) * 1000 / static_cast<long>(tokens.size()));
      for (int tick = 0; !stop; ++tick) {
        std::this_thread::sleep_until(next);
        // The phase may have ended during the sleep; without this second check a late poll would
        // still be counted.
        if (stop) break;
        next += std::chrono::seconds(1);  // every member polls once a second
        auto t0 = steady_clock::now();
        auto [status, body] = c.request("GET", "state", "", tokens[i]);
        double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
        // Status 200 is not enough: a member who is no longer approved counts as a failed poll.
        bool ok = status == 200 && json::parse(body, nullptr, false).value("self", json::object()).value("status", "") == "approved";
        // Stays 0 when no chat was due and is also 0 on a transport failure; neither adds to the
        // chat counters.
        int chat = 0;
        if (tick % 2 == 0) chat = c.request("POST", "action", json{{"action", "chat"}, {"text", "tick " + std::to_string(tick)}}.dump(), tokens[i]).first;
        std::lock_guard lock(mu);
        ph.stateMs.push_back(ms);
        if (!ok) ++ph.stateFailures;
        if (chat == 200) ++ph.chatOK;
        else if (chat != 0) ++ph.chatRefused;
      }
    });
  }
  constexpr int kFlooders = 4;
  for (int f = 0; f < kFlooders && joinRate > 0; ++f) {
    threads.emplace_back([&] {
      Conn c(t);
      // Each flooder takes a quarter of the rate: 1,000 a second makes a gap of 4 ms. A rate of 0
      // starts no flooder, so the division never sees it.
      auto gap = duration<double>(1.0 * kFlooders / joinRate);
      auto next = steady_clock::now();
      long sent = 0, ok = 0, limited = 0, other = 0;
      while (!stop) {
        std::this_thread::sleep_until(next);
        // Advances the schedule, not the current time, so a slow answer is followed by joins
        // without a pause until the thread has caught up.
        next += duration_cast<steady_clock::duration>(gap);
        int status = c.request("POST", "join", R"({"name":"flood"})", "").first;
        ++sent;
        if (status == 200) ++ok;
        else if (status == 429) ++limited;
        else ++other;
      }
      std::lock_guard lock(mu);
      ph.joinsSent += sent;
      ph.joinsAccepted += ok;
      ph.joinsLimited += limited;
      ph.joinsOther += other;
    });
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  // Taken after the joins, since threads may finish up to a second or more late; the CPU reading
  // covers the same stretch.
  ph.seconds = duration<double>(steady_clock::now() - start).count();
  ph.cpu = cpuSeconds(room) - cpu0;
  return ph;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int joinRate = argc > 2 ? std::atoi(argv[2]) : 1000;
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    // Built after the fork, because a forked child keeps only the thread that called fork.
    wl::http::IoRuntime io(2);
    auto room = wl::sessions::ScreenRoom::create(io.context(), "Bench", wl::sessions::ScreenConfig{});
    if (!room) {
      std::fprintf(stderr, "%s\n", room.error().message.c_str());
      _exit(1);
    }
    std::string line = (*room)->address() + " " + (*room)->prefix() + " " + (*room)->hostToken() + "\n";
    (void)!::write(fromChild[1], line.data(), line.size());
    char c;
    // Blocks until the parent's write end closes, by plan or because the parent exited. The child
    // closed its own copy of that end, or the read would never see the end.
    while (::read(toChild[0], &c, 1) > 0) {
    }
    (*room)->close();
    _exit(0);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  char buf[512] = {};
  std::size_t got = 0;
  // A pipe may deliver the line in pieces, so reading goes on to the newline; the last byte stays
  // zero as terminator.
  while (got < sizeof buf - 1) {
    ssize_t n = ::read(fromChild[0], buf + got, sizeof buf - 1 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (std::memchr(buf, '\n', got)) break;
  }
  std::istringstream in(buf);
  Target t;
  std::string hostToken;
  in >> t.address >> t.prefix >> hostToken;
  t.port = std::stoi(t.address.substr(t.address.rfind(':') + 1));

  std::vector<std::string> tokens{hostToken};
  Conn admin(t);
  for (int i = 0; i < 7; ++i) {
    auto [status, body] = admin.request("POST", "join", json{{"name", "guest " + std::to_string(i)}}.dump(), "");
    json j = json::parse(body, nullptr, false);
    if (status != 200 || !j.is_object()) return 1;
    // Approval has to come before run(), which counts any other member status as a failure.
    admin.request("POST", "action", json{{"action", "approve"}, {"member", j["id"]}}.dump(), hostToken);
    tokens.push_back(j["token"]);
  }

  Phase quiet = run(t, tokens, child, seconds, 0);
  Phase flood = run(t, tokens, child, seconds, joinRate);
  ::close(toChild[1]);
  ::waitpid(child, nullptr, 0);

  // CPU is shown as a share of one core: 2.5 s over 10 s prints 25.0, and several busy threads can
  // pass 100.
  auto row = [](const char* name, const Phase& p) {
    std::printf("%-22s %8zu %9.2f %9.2f %9.2f %8d %8d %10.1f %10ld %8ld %8ld %6ld\n", name, p.stateMs.size(),
                percentile(p.stateMs, 0.5), percentile(p.stateMs, 0.99), percentile(p.stateMs, 1.0), p.stateFailures,
                p.chatOK, 100.0 * p.cpu / p.seconds, p.joinsSent, p.joinsAccepted, p.joinsLimited, p.joinsOther);
  };
  std::printf("%-22s %8s %9s %9s %9s %8s %8s %10s %10s %8s %8s %6s\n", "phase", "polls", "p50 ms", "p99 ms", "max ms",
              "dropped", "chats", "room CPU %", "joins", "admitted", "429", "other");
  row("8 members", quiet);
  row("8 members + flood", flood);
  return quiet.stateFailures + flood.stateFailures == 0 ? 0 : 2;
}
