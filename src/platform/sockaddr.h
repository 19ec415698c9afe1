// src/platform/sockaddr.h -- Address to and from the socket address of either family, the
// same on every system. posix.cpp and win32.cpp include it after their socket headers, which
// declare sockaddr_in, sockaddr_in6, AF_INET6 and htons.
#pragma once
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace zov::os {

// The Address of a socket address of either family; false for any other family.
inline bool FromSockaddr(const sockaddr* sa, Address* out) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    out->family = 4;
    std::memcpy(out->bytes, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    out->family = 6;
    std::memcpy(out->bytes, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return true;
  }
  return false;
}

// The socket address of to and port, in *addr; answers its length.
inline int ToSockaddr(const Address& to, std::uint16_t port, sockaddr_storage* addr) {
  *addr = sockaddr_storage{};
  if (to.family == 6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, to.bytes, 16);
    return static_cast<int>(sizeof(sockaddr_in6));
  }
  auto* in = reinterpret_cast<sockaddr_in*>(addr);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  std::memcpy(&in->sin_addr, to.bytes, 4);
  return static_cast<int>(sizeof(sockaddr_in));
}

}  // namespace zov::os
