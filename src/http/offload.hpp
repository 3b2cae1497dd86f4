// Runs blocking work (child processes, libcurl, the secret store, the manager lock across outside
// calls) on a separate pool, so an I/O thread never blocks, and resumes the caller where it was.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wl::http {

boost::asio::thread_pool& blockingPool();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> offload(F f) {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      blockingPool(), [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
      boost::asio::use_awaitable);
}

}  // namespace wl::http
