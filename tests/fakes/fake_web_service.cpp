// A stand-in for the outside HTTP services of provisioning: GitHub's release documents and
// downloads, and Cloudflare's status page. It listens on 127.0.0.1 with a port of the system's
// choosing, prints "PORT <n>" and answers from a JSON route file that it reads anew for every
// request, so a test changes the scenario by rewriting the file (atomically):
//
//   fake_web_service <routes.json>
//   {"routes": {"/path": {"status": 200, "reason": "OK", "location": "/elsewhere",
//                         "body": "text" | "json": {...} | "file": "/abs/path" | "zeros": 157286400,
//                         "unsized": true, "delayMs": 500, "hang": true, "drop": true, "echo": true}}}
//
// "file" and "zeros" bodies are streamed, never held whole. "unsized" leaves out Content-Length
// and ends the body by closing. "delayMs" waits before answering, "hang" reads the request and
// never answers, "drop" closes the connection without an answer, "echo" answers the request as
// {"method", "headers": {name: value}, "body"}. Unknown paths answer 404.
// GET /__hits answers {"<path>": <requests so far>} for every other path.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

std::string routesPath;
std::map<std::string, int> hits;

json loadRoutes() {
  std::ifstream in(routesPath);
  json doc = json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return json::object();
  return doc.value("routes", json::object());
}

std::string reasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

asio::awaitable<bool> send(tcp::socket& s, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()), kToken);
  co_return !ec;
}

asio::awaitable<void> answer(tcp::socket& s, const std::string& path, const bhttp::request<bhttp::string_body>& req) {
  json routes = loadRoutes();
  if (path == "/__hits") {
    std::string body = json(hits).dump();
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    co_await send(s, head + body);
    co_return;
  }
  ++hits[path];
  if (!routes.contains(path)) {
    co_await send(s, "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\nConnection: close\r\n\r\nnot found\n");
    co_return;
  }
  const json& r = routes[path];
  if (r.value("hang", false) || r.contains("delayMs")) {
    asio::steady_timer t(s.get_executor(), r.value("hang", false) ? std::chrono::milliseconds(std::chrono::hours(1))
                                                                   : std::chrono::milliseconds(r["delayMs"].get<int>()));
    co_await t.async_wait(kToken);
    if (r.value("hang", false)) co_return;
  }
  if (r.value("drop", false)) co_return;
  if (r.value("echo", false)) {
    json headers = json::object();
    for (const auto& f : req) headers[std::string(f.name_string())] = std::string(f.value());
    std::string body = json{{"method", std::string(req.method_string())}, {"headers", headers}, {"body", req.body()}}.dump();
    co_await send(s, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    co_return;
  }
  int status = r.value("status", 200);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + r.value("reason", reasonFor(status)) + "\r\n";
  if (r.contains("location")) head += "Location: " + r["location"].get<std::string>() + "\r\n";
  head += "Connection: close\r\n";
  bool unsized = r.value("unsized", false);

  if (r.contains("file") || r.contains("zeros")) {
    std::ifstream file;
    std::uint64_t size = 0;
    if (r.contains("file")) {
      file.open(r["file"].get<std::string>(), std::ios::binary | std::ios::ate);
      size = file ? static_cast<std::uint64_t>(file.tellg()) : 0;
      file.seekg(0);
    } else {
      size = r["zeros"].get<std::uint64_t>();
    }
    if (!unsized) head += "Content-Length: " + std::to_string(size) + "\r\n";
    if (!co_await send(s, head + "\r\n")) co_return;
    std::array<char, 64 * 1024> buf{};
    for (std::uint64_t sent = 0; sent < size;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - sent));
      if (file.is_open()) file.read(buf.data(), static_cast<std::streamsize>(n));
      if (!co_await send(s, std::string_view(buf.data(), n))) co_return;
      sent += n;
    }
    co_return;
  }
  std::string body;
  if (r.contains("json")) body = r["json"].dump();
  if (r.contains("body")) body = r["body"].get<std::string>();
  if (!unsized) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  co_await send(s, head + "\r\n" + body);
}

asio::awaitable<void> session(tcp::socket s) {
  boost::beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> req;
  auto [ec, n] = co_await bhttp::async_read(s, buffer, req, kToken);
  if (ec) co_return;
  std::string target(req.target());
  co_await answer(s, target.substr(0, target.find('?')), req);
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  s.close(ignored);
}

// Ends with the test that started it, even when that test crashed.
asio::awaitable<void> watchParent(pid_t parent) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (::getppid() == parent) {
    t.expires_after(std::chrono::milliseconds(200));
    co_await t.async_wait(kToken);
  }
  std::_Exit(0);
}

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kToken);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), session(std::move(s)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fake_web_service <routes.json>\n";
    return 2;
  }
  routesPath = argv[1];
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::cout << "PORT " << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(io, listen(acceptor), asio::detached);
  asio::co_spawn(io, watchParent(::getppid()), asio::detached);
  io.run();
  return 0;
}
