#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "core/platform.h"
#include "testing/test_util.h"

namespace taldrum::testing {

namespace {

sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

}  // namespace

int FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address = Address("0.0.0.0", 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

void SendDatagram(const std::string& from_ip, int port, std::string_view payload) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from = Address(from_ip, 0);
  sockaddr_in to = Address("127.0.0.1", port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(payload.size())) {
    ::close(fd);
    throw std::runtime_error("cannot send a datagram from " + from_ip);
  }
  ::close(fd);
}

PortHolder::PortHolder(int port) : handle_(::socket(AF_INET, SOCK_DGRAM, 0)) {
  sockaddr_in address = Address("0.0.0.0", port);
  if (::bind(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&address), sizeof address)) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

PortHolder::~PortHolder() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool SourceAddressesArrive() { return true; }

UnreadableFile::UnreadableFile(const std::string& path) : reason_(taldrum::SystemErrorText(ELOOP)) {
  // A link to itself cannot be read, not even by root.
  std::filesystem::create_symlink(std::filesystem::path(path).filename(), path);
}

UnreadableFile::~UnreadableFile() = default;

}  // namespace taldrum::testing
