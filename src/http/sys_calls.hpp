// The socket calls of the hottest path, made to the kernel directly. libc's recv, send and
// sendmsg are cancellation points: around each system call they switch the thread's asynchronous
// cancellation on and off (an atomic operation each way), for pthread_cancel, which no thread of
// this program is ever given. Results as the libc calls give them: -1 with errno set.
#pragma once

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace wl::http::sys {

inline long recv(int fd, void* into, std::size_t n, int flags) {
  return ::syscall(SYS_recvfrom, fd, into, n, flags, nullptr, nullptr);
}

inline long send(int fd, const void* bytes, std::size_t n, int flags) {
  return ::syscall(SYS_sendto, fd, bytes, n, flags, nullptr, 0);
}

inline long sendmsg(int fd, const msghdr* msg, int flags) { return ::syscall(SYS_sendmsg, fd, msg, flags); }

}  // namespace wl::http::sys
