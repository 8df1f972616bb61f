// clang-format off
#include <winsock2.h>  // before windows.h
// clang-format on

#include <windows.h>
#include <ws2tcpip.h>

#include <stdexcept>

#include "core/platform.h"
#include "testing/test_util.h"

namespace taldrum::testing {

namespace {

// Winsock stays started for the whole test process.
void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("cannot start Winsock");
}

sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

}  // namespace

int FreeUdpPort() {
  StartWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address = Address("0.0.0.0", 0);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::closesocket(s);
  return ntohs(address.sin_port);
}

void SendDatagram(const std::string& from_ip, int port, std::string_view payload) {
  StartWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in from = Address(from_ip, 0);
  sockaddr_in to = Address("127.0.0.1", port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::sendto(s, payload.data(), static_cast<int>(payload.size()), 0,
               reinterpret_cast<sockaddr*>(&to), sizeof to) != static_cast<int>(payload.size())) {
    ::closesocket(s);
    throw std::runtime_error("cannot send a datagram from " + from_ip);
  }
  ::closesocket(s);
}

PortHolder::PortHolder(int port) : handle_(-1) {
  StartWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address = Address("0.0.0.0", port);
  if (s == INVALID_SOCKET ||
      ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    return;
  }
  handle_ = static_cast<intptr_t>(s);
}

PortHolder::~PortHolder() {
  if (handle_ >= 0) ::closesocket(static_cast<SOCKET>(handle_));
}

bool SourceAddressesArrive() {
  static const bool arrive = [] {
    StartWinsock();
    SOCKET receiver = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address = Address("127.0.0.1", 0);
    int length = sizeof address;
    ::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
    bool same = false;
    try {
      SendDatagram("127.0.0.2", ntohs(address.sin_port), "probe");
      sockaddr_in from{};
      length = sizeof from;
      char buffer[8];
      if (::recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                     &length) >= 0) {
        same = from.sin_addr.s_addr == Address("127.0.0.2", 0).sin_addr.s_addr;
      }
    } catch (const std::exception&) {
    }
    ::closesocket(receiver);
    return same;
  }();
  return arrive;
}

UnreadableFile::UnreadableFile(const std::string& path)
    : reason_(taldrum::SystemErrorText(ERROR_SHARING_VIOLATION)) {
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) handle_ = reinterpret_cast<intptr_t>(file);
}

UnreadableFile::~UnreadableFile() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace taldrum::testing
