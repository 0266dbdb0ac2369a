// Node: one side of a connection (a server or a client) with all of its
// state, composed from the layers below, and the owner of its life: the only
// start and stop sequences of a side are here (node.cpp). It owns one object
// per layer, each built with references to the objects of the layers under
// it, and wires the transport to the connection layer.
//
// The exported functions use one process-wide Node (api/); tests and tools
// build as many as they need, each in its own directory.
#pragma once

#include <string>

#include "connect/client.h"
#include "connect/server.h"
#include "endpoint/socket_pool.h"
#include "peers/peer_table.h"
#include "runtime/io_loop.h"
#include "support/context.h"
#include "transport/assembly.h"
#include "transport/delivery_thread.h"
#include "transport/recv_queue.h"
#include "transport/receiver.h"
#include "transport/reports.h"
#include "transport/send_queue.h"

namespace blockwire {

struct Node : IoLoop::Driven {
  explicit Node(std::string dir = {});
  ~Node() override;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Server: opens "LogS.txt", reads Net.ini and runs the server, whose
  // deliveries go to `host`, or with `takers` to the host's threads that
  // ask for them (delivery.Take). 1 or -1 (the side is then stopped again).
  int32_t StartServer(HostDispatch host, void* host_ctx, bool takers = false);
  // Takes the server's role (Context::net_mode) until CloseServer.
  int32_t RunServer(const std::string& host_name, uint16_t port, uint16_t count, HostDispatch host,
                    void* host_ctx, bool takers = false);
  // Hands what the delivery thread delivers to `host` through the
  // connection layer (RunServer does; tests do on their own transports).
  void ServeTo(HostDispatch host, void* host_ctx);
  // Stops the server whatever each step returns and gives the role back;
  // 1, or -1 ("CloseNetSever").
  int32_t CloseServer();

  // Client: opens "LogC.txt", reads Net.ini, starts the transport and
  // registers; result (no data, size 0, status -1 until answered) gets the
  // server's answer. 1 when accepted, negative otherwise (the side is then
  // stopped again).
  int32_t StartClient(const uint8_t* data, uint32_t size, TAnswer& result);
  // Unregisters when registered, then stops the client. 1, or -1 when the
  // server did not confirm the unregistration or a step of the stop failed
  // ("ReleaseNetClient").
  int32_t CloseClient();

  // Starts the transport of a side on an open pool: its queues, its I/O
  // loop and, for a server, the delivery thread (none with `takers`). 1 or
  // -1. Without `threads`
  // nothing reads the sockets, keeps time or delivers: a driver of its own
  // (a simulated network) calls OnDatagram, OnTime and
  // delivery.DeliverWaiting, and sends through a sink of its own.
  int StartTransport(bool server, bool threads = true, bool takers = false);
  // The I/O loop over the open pool, and the sends through its batch. 1 or
  // -1 (StartTransport does this; tests of single layers too).
  int StartLoop();
  // The stop sequence: every step runs whatever the previous one returned,
  // and each tolerates what was never made. 1, or -1 when any step failed.
  // `delivery`: stop the delivery thread too (a server's close does, even
  // when it never started, and then reports the failure).
  int StopTransport(bool delivery);
  int Stop() { return StopTransport(delivery.running()); }

  // The side as its loop drives it, with ctx.engine held: one datagram read
  // from a socket, and the timed work due at `now` (resends and give-ups,
  // stalled assemblies, sweeps, progress reports), which returns the
  // milliseconds until more is due.
  void OnDatagram(const uint8_t* d, int n, const platform::SockAddrIn& from) override;
  uint32_t OnTime(uint32_t now) override;
  // The waiters a turn wakes (a delivery, a client's answer) are woken once
  // the turn let the state go.
  void BeginTurn() override { recv.HoldSignals(); }
  void EndTurn() override { recv.ReleaseSignals(); }

  // Declaration order is construction order; destruction runs backwards, so
  // the threads stop before the tables they use go away.
  Context ctx;
  SocketPool pool{ctx};
  PeerTable peers{ctx};
  SendQueue send{ctx, pool, peers};
  ReportIntake reports{ctx, peers, send};
  RecvQueue recv{ctx};
  AssemblyQueue assembly{ctx, send, reports};
  Receiver receiver{ctx, peers, send, reports, recv, assembly};
  DeliveryThread delivery{ctx, peers, send, recv};
  ClientSide client{ctx, pool, peers, send, recv};
  ServerSide server{ctx, pool, peers, send, recv};
  // Last: it stops first, before anything it drives.
  IoLoop loop{ctx, pool, *this};

 private:
  static void WakeLoop(void* self) { static_cast<Node*>(self)->loop.Wake(); }
  int32_t StopClient();
  uint32_t next_walk_ = 0;  // the tick of the next send walk, once planned
  bool walk_planned_ = false;
};

}  // namespace blockwire
