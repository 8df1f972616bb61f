// recv_loop: the plainest UDP receiver under Wine, for comparison with the window: one blocking
// recv() after another on a socket with the receiver's buffer, nothing stored. Under Wine every
// receive is a round trip to the wine server, which bounds any receiver there.
//
//   recv_loop N     prints "ready PORT", counts the datagrams of a burst of N until none came
//                   for 3 seconds, and prints how many and how fast
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>

#include "core/udp_socket.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: recv_loop COUNT\n");
    return 2;
  }
  const long count = std::atol(argv[1]);
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  int buffer = taldrum::kReceiveBufferBytes;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  DWORD quiet = 3000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&quiet), sizeof quiet);
  std::printf("ready %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  char datagram[65536];
  long received = 0;
  DWORD first = 0, last = 0;
  while (::recv(s, datagram, sizeof datagram, 0) >= 0) {
    last = ::GetTickCount();
    if (received++ == 0) first = last;
  }
  std::printf("burst %ld: received %ld (%.1f%%), the last %.2f s after the first\n", count,
              received, 100.0 * received / count, (last - first) / 1000.0);
  return 0;
}
