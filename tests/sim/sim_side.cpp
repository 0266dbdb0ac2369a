#include "sim_side.h"

#include <cstdlib>
#include <mutex>

#include "connect/messages.h"
#include "transport/datagram.h"

namespace blockwire::sim {

SimSide::SimSide(Network& net, Role role, const char* ip, uint16_t first_port, uint16_t sockets,
                 Timings timings)
    : net_(net), role_(role) {
  Context& ctx = node_.ctx;
  ctx.timings = timings;
  ctx.net_mode.store(role == Role::kServer ? 'S' : 'C');
  Pin();
  // A pool with no sockets of its own: the sink puts its datagrams on the
  // wire from the addresses it describes.
  SocketPool& pool = node_.pool;
  pool.SocketCount = sockets;
  pool.PortRanges = {TPortRange{first_port, static_cast<uint8_t>(sockets)}};
  pool.LocalHostName = ip;
  for (uint16_t i = 0; i < sockets; ++i) {
    local_.push_back(Addr(ip, static_cast<uint16_t>(first_port + i)));
    net_.Bind(
        local_.back(),
        [this](const uint8_t* d, uint32_t len, const SockAddrIn& from, const SockAddrIn&) {
          Pin();
          {
            std::lock_guard<OwnerLock> state(node_.ctx.engine);
            node_.OnDatagram(d, static_cast<int>(len), from);
          }
          Work();
        },
        this);
  }
  ctx.set_stage(kStagePoolOpen);
  node_.send.sender().SetSink(this);
  const bool server = role == Role::kServer;
  node_.StartTransport(server, false);
  if (server) {
    node_.ServeTo(&SimSide::Host, this);
    ctx.set_stage(kStageRunning);
  }
  net_.Add(this);
  Work();
}

SimSide::~SimSide() {
  net_.Remove(this);
  for (const SockAddrIn& a : local_) net_.Unbind(a);
  std::free(result_.Data);
  node_.Stop();
}

int SimSide::SendDatagram(uint16_t socket, const uint8_t* d, uint32_t len,
                          const platform::SockAddrIn& to) {
  net_.Send(local_[socket], to, d, len);
  return static_cast<int>(len);
}

std::optional<uint64_t> SimSide::NextDueUs() { return net_.UsAtTick(due_at_); }

void SimSide::OnDue() {
  Pin();
  Work();
}

void SimSide::Work() {
  // A delivery's callback may answer, which sends and may ask for a walk:
  // the work is done again once, not from inside itself.
  if (working_) return;
  working_ = true;
  for (int round = 0; round < 2; ++round) {
    uint32_t due;
    {
      std::lock_guard<OwnerLock> state(node_.ctx.engine);
      due = node_.OnTime(node_.ctx.Now());
    }
    due_at_ = node_.ctx.Now() + (due == 0 ? 1 : due);
    if (role_ == Role::kServer) node_.delivery.DeliverWaiting();
  }
  working_ = false;
}

int32_t SimSide::Host(void* self, const uint8_t* data, uint32_t size, uint16_t peer_id,
                      uint16_t block_no, uint8_t type) {
  auto& side = *static_cast<SimSide*>(self);
  // The server answers an unregistration itself, as the exports do.
  if (type == kMsgUnregistration) return side.node_.server.OnUnregistration(peer_id, block_no);
  Delivered d{std::vector<uint8_t>(data, data + size), peer_id, block_no, type};
  side.delivered.push_back(d);
  if (side.on_message)
    side.on_message(side, d);
  else
    side.Answer(d, d.data);
  return 1;
}

int32_t SimSide::Answer(const Delivered& d, const std::vector<uint8_t>& reply) {
  Pin();
  const auto size = static_cast<uint32_t>(reply.size());
  const int32_t r =
      d.type == kMsgRegistration
          ? node_.server.ReplyToRegistration(reply.data(), size, d.peer_id, d.block_no)
          : node_.server.SendToClient(reply.data(), size, d.peer_id, d.block_no);
  net_.Reschedule(this);
  return r;
}

bool SimSide::BeginRegister(const SimSide& server, const std::vector<uint8_t>& data) {
  Pin();
  const SockAddrIn& at = server.address();
  const THostPort hp{platform::AddrToText(at), platform::NetToHost16(at.port_be)};
  Message msg;
  std::free(result_.Data);
  result_ = TAnswer{};
  PeerRef provisional = node_.client.BeginRegistration(
      hp, data.data(), static_cast<uint32_t>(data.size()), msg, result_);
  if (!provisional) return false;
  {
    std::lock_guard<OwnerLock> state(node_.ctx.engine);
    if (node_.client.Send(msg.data(), static_cast<uint32_t>(msg.size()), *provisional,
                          kRegistrationInterval) != 1)
      return false;
  }
  exchange_ = Exchange::kRegister;
  Work();
  net_.Reschedule(this);
  return true;
}

bool SimSide::BeginRequest(const std::vector<uint8_t>& data) {
  return Begin(BuildRequest(data.data(), static_cast<uint32_t>(data.size())), Exchange::kRequest);
}

bool SimSide::BeginUnregister() {
  if (node_.ctx.stage() != kStageRunning) return false;
  node_.ctx.set_stage(kStageUnregistering);
  return Begin(BuildUnregistration(), Exchange::kUnregister);
}

bool SimSide::Begin(const Message& msg, Exchange what) {
  Pin();
  const PeerRef& server = node_.client.server_peer();
  if (!server || msg.empty()) return false;
  {
    std::lock_guard<OwnerLock> state(node_.ctx.engine);
    if (node_.client.Send(msg.data(), static_cast<uint32_t>(msg.size()), *server,
                          kRequestInterval) != 1)
      return false;
  }
  exchange_ = what;
  Work();
  net_.Reschedule(this);
  return true;
}

bool SimSide::Answered() {
  Event* received = node_.recv.received();
  return received && received->Wait(0) == WaitResult::kSignalled;
}

int32_t SimSide::Finish(std::vector<uint8_t>* answer) {
  Pin();
  TAnswer reply;
  int32_t r;
  {
    std::lock_guard<OwnerLock> state(node_.ctx.engine);
    r = node_.client.Take(reply);
  }
  const Exchange what = exchange_;
  exchange_ = Exchange::kNone;
  if (what == Exchange::kRegister) {
    const int32_t outcome = node_.client.EndRegistration(r, reply, result_);
    if (answer) answer->assign(result_.Data, result_.Data + result_.Size);
    return outcome;
  }
  if (answer) answer->assign(reply.Data, reply.Data + reply.Size);
  std::free(reply.Data);
  if (what == Exchange::kUnregister) {
    std::lock_guard<OwnerLock> state(node_.ctx.engine);
    node_.peers.RemovePeer(node_.client.server_peer()->Id);
  }
  return r;
}

int32_t SimSide::RunExchange(uint64_t limit_us) {
  if (!net_.RunFor(limit_us, [this] { return Answered(); })) return kNoAnswer;
  return Finish();
}

int32_t SimSide::Register(const SimSide& server, uint64_t limit_us) {
  if (!BeginRegister(server)) return -1;
  if (!net_.RunFor(limit_us, [this] { return Answered(); })) return kNoAnswer;
  return Finish();
}

int32_t SimSide::Request(const std::vector<uint8_t>& data, std::vector<uint8_t>* answer,
                         uint64_t limit_us) {
  if (!BeginRequest(data)) return -1;
  if (!net_.RunFor(limit_us, [this] { return Answered(); })) return kNoAnswer;
  return Finish(answer);
}

int32_t SimSide::Unregister(uint64_t limit_us) {
  if (!BeginUnregister()) return -1;
  return RunExchange(limit_us);
}

}  // namespace blockwire::sim
