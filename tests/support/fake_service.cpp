/*
 * Spawns a fake program and blocks until its first output line announces the port; the destructor
 * kills and reaps it.
 */
#include "support/fake_service.hpp"

#include <csignal>
#include <stdexcept>

#include "support/sandbox.hpp"

namespace wl::test {

FakeService::FakeService(const std::string& name, const std::vector<std::string>& args) {
  ProcessOptions o;
  o.args = {fakeProgram(name)};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto p = Process::spawn(o);
  if (!p) throw std::runtime_error(p.error().message);
  process_ = std::move(*p);
  LineReader lines(process_->outputFd(), 256);
  auto first = lines.next();
  if (!first || !first->starts_with("PORT ")) throw std::runtime_error(name + " did not start");
  // Skips the five characters of "PORT ", so "PORT 8080" gives 8080.
  port_ = std::stoi(first->substr(5));
}

FakeService::~FakeService() {
  process_->signal(SIGKILL);
  process_->wait();
}

}  // namespace wl::test
