/*
 * Checks how listening TCP sockets become a list of apps, each with a URL to open. One source is
 * lsof's field output, given as text or printed by a small shell script; the other is the kernel's
 * socket tables, read from a made-up /proc tree and from the real one. The live tests open sockets
 * first, run discovery while these are still open, and then keep just their own ports, because
 * other programs on the machine may be listening too. Lists are mostly compared as text from
 * describe, so order and count matter as much as content.
 */
#include "provisioning/discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/sandbox.hpp"

namespace wl::provisioning {
namespace {

using test::Sandbox;
namespace fs = std::filesystem;

// Compared word for word, and expected from both sources: missing /proc tables and an lsof that
// fails, hangs or does not exist.
constexpr const char* kUnreadable = "Could not read local listening ports. You can still enter a URL manually";

// Gives one line per app in list order, so a single EXPECT_EQ catches a missing, extra, changed or
// misplaced entry and prints both lists when it fails.
std::string describe(const std::vector<DetectedApp>& apps) {
  std::string out;
  for (const auto& a : apps) out += a.process + " " + std::to_string(a.port) + " " + a.url + "\n";
  return out;
}

// lsof +c 0 -nP -iTCP -sTCP:LISTEN -Fpcn, with the cases that matter side by side.
constexpr const char* kLsofOutput =
    "p100\ncnode\nn*:3000\n"
    "p101\ncpython3\nn192.168.1.20:8000\nn127.0.0.1:8001\n"
    "p102\ncCloudflared\nn127.0.0.1:20241\n"
    "p103\ncWayloft\nn127.0.0.1:50000\n"
    "p104\ncmy-way-loft-helper\nn127.0.0.1:50001\n"
    "p105\ncvite\nn127.0.0.1:5173\nn[::1]:5173\nn127.0.0.1:5173\n"
    "p106\ncpostgres\nn[::]:5432\nn0.0.0.0:5432\n"
    "p107\ncredis-server\nnlocalhost:6379\nn127.0.0.2:6380\nn[::ffff:127.0.0.1]:6381\nn[fe80::1]:6382\n"
    "n10.0.0.1:6383\nn[2001:db8::1]:6384\n"
    "p108\ncbad ports\nn127.0.0.1:0\nn127.0.0.1:65536\nn127.0.0.1:http\nnnoport\nn127.0.0.1:\nn:8080\n"
    "n127.0.0.1:-80\n"
    "p109\ncdashboard-peer\nn127.0.0.1:4040\n"
    "c\nx\n\nn127.0.0.1:9000\n"  // a line too short to count keeps the current command
    "f3\nn127.0.0.1:9001";       // a last line without a line feed still counts

TEST(ParseListeners, FiltersAddressesAndOrdersByPort) {
  EXPECT_EQ(describe(parseListeners(kLsofOutput, "127.0.0.1:4040")),
            "node 3000 http://127.0.0.1:3000\n"
            "vite 5173 http://127.0.0.1:5173\n"
            "vite 5173 http://[::1]:5173\n"
            "postgres 5432 http://[::1]:5432\n"
            "postgres 5432 http://127.0.0.1:5432\n"
            "redis-server 6379 http://127.0.0.1:6379\n"
            "redis-server 6380 http://127.0.0.2:6380\n"
            "redis-server 6381 http://127.0.0.1:6381\n"
            "python3 8001 http://127.0.0.1:8001\n"
            "dashboard-peer 9000 http://127.0.0.1:9000\n"
            "dashboard-peer 9001 http://127.0.0.1:9001\n");
}

TEST(ParseListeners, EmptyAndAddressTakenOnce) {
  EXPECT_TRUE(parseListeners("", "").empty());
  // The same address from two processes: the first one named keeps it.
  EXPECT_EQ(describe(parseListeners("p1\ncfirst\nn*:8080\np2\ncsecond\nn127.0.0.1:8080\n", "")),
            "first 8080 http://127.0.0.1:8080\n");
  // The expected text also fixes the member order process, port, url, which is not the
  // alphabetical order a plain nlohmann::json would give.
  EXPECT_EQ(toJson(DetectedApp{"node", 3000, "http://127.0.0.1:3000"}).dump(),
            R"({"process":"node","port":3000,"url":"http://127.0.0.1:3000"})");
}

// A /proc tree as the kernel lays it out (x86-64 byte order in the socket tables).
class ProcFixture {
 public:
  ProcFixture() {
    const std::string head =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // Fills the columns between the state and the inode, so that each inode lands in the field
    // where the kernel puts it.
    const std::string tail = " 00000000:00000000 00:00000000 00000000  1000        0 ";
    box.write("net/tcp", head +
                             "   0: 0100007F:0BB8 00000000:0000 0A" + tail + "1111 1 0 100 0 0 10 0\n" +
                             "   1: 00000000:1F90 00000000:0000 0A" + tail + "2222 1 0 100 0 0 10 0\n" +
                             "   2: 0100007F:0BB9 0100007F:C350 01" + tail + "3333 1 0 100 0 0 10 0\n" +
                             "   3: 1401A8C0:1F41 00000000:0000 0A" + tail + "4444 1 0 100 0 0 10 0\n" +
                             "   4: garbage\n");
    box.write("net/tcp6",
              head +
                  "   0: 00000000000000000000000001000000:1538 00000000000000000000000000000000:0000 0A" + tail +
                  "5555 1 0\n" +
                  "   1: 00000000000000000000000000000000:1539 00000000000000000000000000000000:0000 0A" + tail +
                  "6666 1 0\n" +
                  "   2: 0000000000000000FFFF00000100007F:18EB 00000000000000000000000000000000:0000 0A" + tail +
                  "7777 1 0\n");
    // Process 200 is created before process 10, and fd 7 before fd 6, so the order expected later
    // cannot come from the order of creation. Inode 9999 is in neither table and /dev/null is no
    // socket; both links must be ignored.
    process(200, "node\n", "node\0server.js\0", {{3, "socket:[1111]"}, {4, "socket:[9999]"}, {5, "/dev/null"}});
    process(10, "postgres\n", "postgres\0", {{7, "socket:[5555]"}, {6, "socket:[2222]"}});
    // The kernel cuts comm at 15 bytes, here "a-very-long-pro", and the full name has to come from
    // the command line. The length 41 is given because the string holds NUL separators, at which a
    // plain C string would end.
    process(300, "a-very-long-pro\n", std::string("/usr/bin/a-very-long-program-name\0--flag\0", 41),
            {{1, "socket:[6666]"}});
    // This comm is also 15 bytes long, but the command line's "python3" does not continue it, so
    // the comm has to stand as it is.
    process(301, "python3.11-bin1\n", std::string("python3\0", 8), {{9, "socket:[7777]"}});
    fs::create_directories(box.file("400"));  // gone, or another user's: no fd folder to read
    // An entry in /proc whose name is not a process number.
    fs::create_directories(box.file("self/fd"));
  }

  // Lays out one process folder. The fd folder is made even when fds is empty, and before the
  // links that go into it. The link targets need not exist, since only their text carries the
  // inode.
  void process(int pid, const std::string& comm, const std::string& cmdline,
               const std::vector<std::pair<int, std::string>>& fds) {
    std::string dir = std::to_string(pid);
    box.write(dir + "/comm", comm);
    box.write(dir + "/cmdline", cmdline);
    fs::create_directories(box.file(dir + "/fd"));
    for (const auto& [fd, target] : fds) fs::create_symlink(target, box.file(dir + "/fd/" + std::to_string(fd)));
  }

  Sandbox box;
};

// The raw list goes by process number and still holds wildcards and the mapped address
// ::ffff:127.0.0.1. selectListeners then drops the given control address, resolves what is left to
// URLs and sorts by port, which moves postgres on 8080 from first to last.
TEST(ProcListeners, ReadsSocketsAndOwnersInProcessOrder) {
  ProcFixture proc;
  auto listeners = procListeners(proc.box.path());
  ASSERT_TRUE(listeners.ok()) << listeners.error().message;
  std::string got;
  for (const auto& l : *listeners) got += l.command + " " + l.name + "\n";
  EXPECT_EQ(got,
            "postgres *:8080\n"
            "postgres [::1]:5432\n"
            "node 127.0.0.1:3000\n"
            "a-very-long-program-name *:5433\n"
            "python3.11-bin1 [::ffff:127.0.0.1]:6379\n");
  EXPECT_EQ(describe(selectListeners(*listeners, "127.0.0.1:3000")),
            "postgres 5432 http://[::1]:5432\n"
            "a-very-long-program-name 5433 http://127.0.0.1:5433\n"
            "python3.11-bin1 6379 http://127.0.0.1:6379\n"
            "postgres 8080 http://127.0.0.1:8080\n");
}

// An empty folder has no net/tcp to read. That must be told apart from tables that hold no
// listeners, so the result is an error and not an empty list.
TEST(ProcListeners, MissingTablesAreAnError) {
  Sandbox empty;
  auto r = procListeners(empty.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kUnreadable);
}

// A listening (or only bound) TCP socket on a loopback address, closed at the end.
class Socket {
 public:
  // The address keeps port 0, so bind picks a free port and getsockname reads back which one. If a
  // step fails, the && chain stops there and ok_ stays false; the tests must check ok() before
  // relying on the port.
  Socket(int family, bool listening) : fd_(::socket(family, SOCK_STREAM, 0)) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && (!listening || ::listen(fd_, 8) == 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Socket() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_;
  bool ok_ = false;
  int port_ = 0;
};

// The full file name of the running test program. The kernel's command name would not do, as it is
// cut at 15 bytes.
std::string ownName() {
  std::string exe = fs::read_symlink("/proc/self/exe").filename().string();
  return exe;
}

// Keeps the order of the input, so the sorting done by discovery can still be checked on the
// result.
std::vector<DetectedApp> only(const std::vector<DetectedApp>& apps, const std::set<int>& ports) {
  std::vector<DetectedApp> out;
  for (const auto& a : apps) {
    if (ports.count(a.port)) out.push_back(a);
  }
  return out;
}

// The control socket and the one that is bound but not listening are in the set of ports as well,
// so reporting either would break the comparison. IPv6 is optional: without it the test goes on
// with the IPv4 socket alone.
TEST(DiscoverApps, FindsTheSocketsThisTestListensOn) {
  Socket web(AF_INET, true);
  Socket control(AF_INET, true);
  Socket boundOnly(AF_INET, false);
  Socket web6(AF_INET6, true);
  ASSERT_TRUE(web.ok() && control.ok() && boundOnly.ok());
  std::string controlAddress = "127.0.0.1:" + std::to_string(control.port());

  auto apps = discoverApps(controlAddress);
  ASSERT_TRUE(apps.ok()) << apps.error().message;
  std::set<int> ours{web.port(), control.port(), boundOnly.port(), web6.port()};
  std::string expected = ownName() + " " + std::to_string(web.port()) + " http://127.0.0.1:" + std::to_string(web.port()) + "\n";
  std::vector<DetectedApp> mine = only(*apps, ours);
  if (web6.ok()) {
    std::string v6 = ownName() + " " + std::to_string(web6.port()) + " http://[::1]:" + std::to_string(web6.port()) + "\n";
    // The list is sorted by port and the system chose both ports, so the expected order is only
    // known at run time.
    expected = web.port() < web6.port() ? expected + v6 : v6 + expected;
  }
  EXPECT_EQ(describe(mine), expected);
  for (std::size_t i = 1; i < apps->size(); ++i) EXPECT_LE((*apps)[i - 1].port, (*apps)[i].port);

  // The kernel's /proc/net tables (the fallback source) agree.
  auto tables = procListeners("/proc");
  ASSERT_TRUE(tables.ok()) << tables.error().message;
  EXPECT_EQ(describe(only(selectListeners(*tables, controlAddress), ours)), expected);

  // lsof, where installed, sees the same sockets. On Linux it shows the kernel's command name,
  // cut at 15 bytes even with "+c 0"; ours is completed from the program's own name.
  for (const char* lsof : {"/usr/bin/lsof", "/usr/sbin/lsof"}) {
    if (!fs::exists(lsof)) continue;
    auto viaLsof = discoverWithLsof(lsof, controlAddress);
    ASSERT_TRUE(viaLsof.ok()) << viaLsof.error().message;
    std::vector<DetectedApp> seen = only(*viaLsof, ours);
    // Has to be an ASSERT, because the loop below indexes both lists with the same i.
    ASSERT_EQ(seen.size(), mine.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].url, mine[i].url);
      EXPECT_EQ(seen[i].port, mine[i].port);
      EXPECT_TRUE(mine[i].process.starts_with(seen[i].process)) << seen[i].process;
    }
    break;
  }
}

// A listening socket on exactly `address` ("127.0.0.2", or "::" taking IPv6 connections only).
struct BoundListener {
  // A colon in the address selects IPv6. As in Socket, port 0 lets the system choose and
  // getsockname tells the result.
  explicit BoundListener(const std::string& address) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (address.find(':') == std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
      len = sizeof *a;
    }
    fd = ::socket(ss.ss_family, SOCK_STREAM, 0);
    int one = 1;
    if (ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd, 8) == 0;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~BoundListener() { ::close(fd); }
  int fd = -1;
  bool ok = false;
  int port = 0;
};

TEST(DiscoverApps, OffersTheAddressThatAnswers) {
  BoundListener second("127.0.0.2");
  BoundListener v6only("::");
  ASSERT_TRUE(second.ok);
  auto apps = discoverApps("");
  ASSERT_TRUE(apps.ok()) << apps.error().message;
  std::set<int> ours{second.port};
  std::string expected = ownName() + " " + std::to_string(second.port) + " http://127.0.0.2:" + std::to_string(second.port) + "\n";
  if (v6only.ok) {
    ours.insert(v6only.port);
    std::string v6 = ownName() + " " + std::to_string(v6only.port) + " http://[::1]:" + std::to_string(v6only.port) + "\n";
    expected = second.port < v6only.port ? expected + v6 : v6 + expected;
  }
  EXPECT_EQ(describe(only(*apps, ours)), expected);
}

TEST(DiscoverWithLsof, ExitStatusAndOutput) {
  Sandbox box;
  struct Case {
    const char* name;
    std::string script;
    std::string result;  // the apps, or the error message
    bool ok;
  };
  // Exit status 1 is not a failure in itself: with output the apps are used, without output the
  // list is empty. Status 2 is an error. In the hanging case, exec replaces the shell, so the
  // sleep is the very process that was started and not a child of it.
  const Case cases[] = {
      {"success", "printf 'p1\\ncnode\\nn*:3000\\n'\n", "node 3000 http://127.0.0.1:3000\n", true},
      {"failure with output", "printf 'p1\\ncnode\\nn*:3000\\n'\nexit 1\n", "node 3000 http://127.0.0.1:3000\n", true},
      {"nothing matched", "exit 1\n", "", true},
      {"other failure", "exit 2\n", kUnreadable, false},
      {"hanging", "exec sleep 30\n", kUnreadable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string lsof = box.write("lsof", "#!/bin/sh\n" + c.script, 0755);
    auto start = std::chrono::steady_clock::now();
    auto r = discoverWithLsof(lsof, "");
    // Far below the 30 seconds of the sleep, so this passes only if the call gives up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? describe(*r) : r.error().message, c.result);
  }
  auto missing = discoverWithLsof(box.file("absent"), "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, kUnreadable);
}

}  // namespace
}  // namespace wl::provisioning
