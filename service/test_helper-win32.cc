// taldrum_test_helper: what the Windows service tests need of Win32 that the shell cannot do.
//
//   box <ms> [keep]      waits for a message box, prints its caption and text, presses OK
//                        (not with "keep"); exit code 1 and "no box" when none came
//   state                the service's current state number (1 stopped ... 7 paused)
//   control <code>       sends a control code to the service, prints the state it reports
//   config               the service's registration: type, start, error control, path, account
//   failure              the service's recovery: reset period, each action as type/delay, and
//                        whether a stop with a failure exit code counts
//   send <port> <text>   sends one datagram to 127.0.0.1:<port>
//   hold <port> <ms>     keeps UDP <port> bound on all addresses for <ms>, or until killed;
//                        prints "held" once it is
// clang-format off
#include <winsock2.h>  // before windows.h
// clang-format on

#include <windows.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_boxes-win32.h"

namespace {

int WaitForBox(int timeout_ms, bool keep) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (taldrum::testing::FindMessageBox().window == nullptr) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::printf("no box\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it finish drawing
  const taldrum::testing::MessageBoxSeen box = taldrum::testing::FindMessageBox();
  // Line breaks of the text shown as \r and \n, so that the caller can compare exact bytes.
  std::string shown;
  for (char c : box.text)
    shown += c == '\r' ? std::string("\\r") : c == '\n' ? "\\n" : std::string(1, c);
  std::printf("%s|%s\n", box.caption.c_str(), shown.c_str());
  std::fflush(stdout);
  if (!keep) {
    taldrum::testing::PressOk(box.window);
    while (::IsWindow(box.window)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

int Fail(const char* what) {
  std::printf("%s failed: %lu\n", what, ::GetLastError());
  return 1;
}

int WithService(DWORD access, int (*action)(SC_HANDLE, char**), char** args) {
  SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return Fail("OpenSCManager");
  SC_HANDLE service = ::OpenServiceA(manager, "Taldrum", access);
  int result = service == nullptr ? Fail("OpenService") : action(service, args);
  if (service != nullptr) ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return result;
}

int State(SC_HANDLE service, char**) {
  SERVICE_STATUS status;
  if (!::QueryServiceStatus(service, &status)) return Fail("QueryServiceStatus");
  std::printf("%lu\n", status.dwCurrentState);
  return 0;
}

int Control(SC_HANDLE service, char** args) {
  SERVICE_STATUS status;
  if (!::ControlService(service, std::strtoul(args[0], nullptr, 10), &status)) {
    return Fail("ControlService");
  }
  std::printf("%lu\n", status.dwCurrentState);
  return 0;
}

int Config(SC_HANDLE service, char**) {
  DWORD needed = 0;
  ::QueryServiceConfigA(service, nullptr, 0, &needed);
  std::vector<char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  if (!::QueryServiceConfigA(service, config, needed, &needed)) return Fail("QueryServiceConfig");
  std::printf("type=%lu start=%lu error=%lu path=%s group=%s deps=%s account=%s display=%s\n",
              config->dwServiceType, config->dwStartType, config->dwErrorControl,
              config->lpBinaryPathName, config->lpLoadOrderGroup,
              config->lpDependencies ? config->lpDependencies : "", config->lpServiceStartName,
              config->lpDisplayName);
  return 0;
}

int Failure(SC_HANDLE service, char**) {
  DWORD needed = 0;
  ::QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed > 0 ? needed : 1);
  auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(buffer.data());
  if (!::QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), needed,
                              &needed)) {
    return Fail("QueryServiceConfig2 actions");
  }
  std::printf("reset=%lu actions=", actions->dwResetPeriod);
  for (DWORD i = 0; i < actions->cActions; ++i) {
    std::printf("%s%d/%lu", i > 0 ? "," : "", static_cast<int>(actions->lpsaActions[i].Type),
                actions->lpsaActions[i].Delay);
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  if (!::QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                              reinterpret_cast<BYTE*>(&flag), sizeof flag, &needed)) {
    std::printf(" on_stop=failed:%lu\n", ::GetLastError());
    return 1;
  }
  std::printf(" on_stop=%d\n", flag.fFailureActionsOnNonCrashFailures ? 1 : 0);
  return 0;
}

int Send(const char* port, const char* text) {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  if (::sendto(s, text, static_cast<int>(std::strlen(text)), 0,
               reinterpret_cast<sockaddr*>(&target), sizeof target) < 0) {
    std::printf("send failed: %d\n", ::WSAGetLastError());
    return 1;
  }
  ::closesocket(s);
  return 0;
}

int Hold(const char* port, const char* ms) {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::printf("bind failed: %d\n", ::WSAGetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  ::closesocket(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "box" && argc >= 3) {
    return WaitForBox(std::atoi(argv[2]), argc > 3 && std::string(argv[3]) == "keep");
  }
  if (command == "state") return WithService(SERVICE_QUERY_STATUS, &State, argv + 2);
  if (command == "control" && argc == 3) return WithService(SERVICE_ALL_ACCESS, &Control, argv + 2);
  if (command == "config") return WithService(SERVICE_QUERY_CONFIG, &Config, argv + 2);
  if (command == "failure") return WithService(SERVICE_QUERY_CONFIG, &Failure, argv + 2);
  if (command == "send" && argc == 4) return Send(argv[2], argv[3]);
  if (command == "hold" && argc == 4) return Hold(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: taldrum_test_helper box|state|control|config|failure|send|hold ...\n");
  return 2;
}
