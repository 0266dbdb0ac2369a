// One blockwire side on the simulated network: a Node without threads of its
// own, driven by the network's clock. Its datagrams go onto the wire, what
// arrives at its ports goes to Node::OnDatagram, its timed work and its
// deliveries run when the network's clock reaches them. A server's host is
// a function of the test (by default it answers each request inside the
// callback with the request's own bytes); a client's exchanges are started
// by the test and finished once answered, so that a test runs whole
// exchanges, give-ups and two-minute waits in milliseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connect/messages.h"
#include "node.h"
#include "sim_net.h"

namespace blockwire::sim {

// A message the server's host was given.
struct Delivered {
  std::vector<uint8_t> data;
  uint16_t peer_id = 0;
  uint16_t block_no = 0;
  uint8_t type = 0;  // kMsgRegistration or kMsgRequest
};

class SimSide : public Network::Participant, public DatagramSink {
 public:
  enum class Role { kServer, kClient };
  // The side's sockets are ip:first_port and the ports above it.
  SimSide(Network& net, Role role, const char* ip, uint16_t first_port, uint16_t sockets = 3,
          Timings timings = Timings{});
  ~SimSide() override;
  SimSide(const SimSide&) = delete;
  SimSide& operator=(const SimSide&) = delete;

  Node& node() { return node_; }
  const SockAddrIn& address() const { return local_[0]; }

  // Server. The host: called inside the delivery callback, with nothing
  // held; it may answer there (Answer) or keep the message for later.
  std::function<void(SimSide&, const Delivered&)> on_message;
  std::vector<Delivered> delivered;
  // The host's answer to a message it was given: 1 or -1.
  int32_t Answer(const Delivered& d, const std::vector<uint8_t>& reply);

  // Client. Each Begin starts an exchange (false when it could not start);
  // Answered() tells when its answer or failure is there, and Finish takes
  // it: the registration's outcome or the reply's status, and its bytes.
  bool BeginRegister(const SimSide& server, const std::vector<uint8_t>& data = {'h', 'i'});
  bool BeginRequest(const std::vector<uint8_t>& data);
  bool BeginUnregister();
  bool Answered();
  int32_t Finish(std::vector<uint8_t>* answer = nullptr);
  // Begin, run the network until answered (at most `limit_us`), Finish;
  // kNoAnswer when the answer did not come in time.
  int32_t Register(const SimSide& server, uint64_t limit_us = 300'000'000);
  int32_t Request(const std::vector<uint8_t>& data, std::vector<uint8_t>* answer = nullptr,
                  uint64_t limit_us = 300'000'000);
  int32_t Unregister(uint64_t limit_us = 300'000'000);
  static constexpr int32_t kNoAnswer = -100;

  std::optional<uint64_t> NextDueUs() override;
  void OnDue() override;
  int SendDatagram(uint16_t socket, const uint8_t* d, uint32_t len,
                   const platform::SockAddrIn& to) override;

 private:
  static int32_t Host(void* self, const uint8_t* data, uint32_t size, uint16_t peer_id,
                      uint16_t block_no, uint8_t type);
  // The side's timed work and its deliveries, at the network's tick.
  void Work();
  void Pin() { node_.ctx.ticks.Pin(net_.tick()); }
  int32_t RunExchange(uint64_t limit_us);
  enum class Exchange { kNone, kRegister, kRequest, kUnregister };
  // Sends a client's message to its server: the exchange `what` begins.
  bool Begin(const Message& msg, Exchange what);

  Network& net_;
  Role role_;
  Node node_;
  std::vector<SockAddrIn> local_;
  uint32_t due_at_ = 0;  // tick of the side's next timed work
  Exchange exchange_ = Exchange::kNone;
  TAnswer result_;
  bool working_ = false;
};

}  // namespace blockwire::sim
