// What the socket tests receive into: a queue that the test empties as the main thread would.
#ifndef TALDRUM_TESTING_UDP_SOCKET_FIXTURE_H_
#define TALDRUM_TESTING_UDP_SOCKET_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/hand_over.h"
#include "core/udp_socket.h"
#include "testing/test_util.h"

namespace taldrum::testing {

/// The queue a socket receives into, emptied by the test as the main thread would empty it.
class Queue {
 public:
  explicit Queue(size_t bytes = 1 << 16) : queue_(loop_) {
    queue_.Reserve(bytes, 64);
    queue_.OnHandOver = [this](std::span<const ReceivedMessage> messages) {
      for (const ReceivedMessage& m : messages) {
        payloads.emplace_back(m.payload);
        addresses.push_back(m.address);
        ports.push_back(m.port);
      }
    };
  }
  operator HandOverQueue&() { return queue_; }
  void HandOver() { queue_.HandOver(); }
  /// Runs the hand-overs that a full queue asks for until `done()` holds.
  bool PumpUntil(const std::function<bool()>& done) { return testing::PumpUntil(loop_, done); }

  std::vector<std::string> payloads;
  std::vector<IpAddress> addresses;
  std::vector<uint16_t> ports;

 private:
  EventLoop loop_;
  HandOverQueue queue_;
};

/// Everything received until `count` datagrams have come, or a Receive() returned 0, as the
/// payloads.
inline std::vector<std::string> ReceiveAll(UdpSocket& socket, Queue& queue, size_t count,
                                           size_t batch) {
  while (queue.payloads.size() < count) {
    const size_t taken = socket.Receive(queue);
    if (taken == 0) break;
    EXPECT_LE(taken, batch);
    queue.HandOver();
  }
  return queue.payloads;
}

}  // namespace taldrum::testing

#endif  // TALDRUM_TESTING_UDP_SOCKET_FIXTURE_H_
