// The platform layer: the only code that includes operating-system headers.
//
// Everything above it sees IPv4 datagram sockets, a wait on the read readiness
// of up to 64 sockets (each with an event that can also be set and reset by
// hand, which is how a waiter is woken), error codes as Windows Sockets
// numbers on every OS with their message texts, a 32-bit millisecond tick,
// append-only files, whole-file reads, IPv4 name resolution, threads and the
// current thread id. posix.cpp and win32.cpp implement it.
//
// The calls that can fail are reached through the table `ops()`, so that a
// test can make `bind`, `sendto`, `socket`, event creation, thread start or a
// file open fail on its Nth use and watch the failure results and log lines.
// Tests change the table only while no worker thread of the library runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace blockwire::platform {

// IPv4 socket address in the system's 16-byte layout: family 2, port in
// network byte order, address in network byte order, eight zero bytes.
struct SockAddrIn {
  uint16_t family = 0;
  uint16_t port_be = 0;
  uint32_t addr_be = 0;
  uint8_t zero[8] = {};
};
static_assert(sizeof(SockAddrIn) == 16, "socket address must be 16 bytes");

constexpr uint16_t kAfInet = 2;

uint16_t HostToNet16(uint16_t v);
uint16_t NetToHost16(uint16_t v);
// Dotted decimal text of the address part ("127.0.0.1").
std::string AddrToText(const SockAddrIn& a);

using SocketHandle = intptr_t;
constexpr SocketHandle kInvalidSocket = -1;

// One socket's read notification; also set and reset by hand.
struct NetEvent;
struct Thread;
using ThreadHandle = Thread*;
using FileHandle = intptr_t;
constexpr FileHandle kInvalidFile = -1;

// Result of WaitNetEvents besides a ready index.
constexpr int kWaitTimeout = -2;
constexpr int kWaitFailed = -1;

// Windows Sockets error numbers, used in the log on every OS.
constexpr int32_t kWsaEintr = 10004;
constexpr int32_t kWsaEbadf = 10009;
constexpr int32_t kWsaEacces = 10013;
constexpr int32_t kWsaEfault = 10014;
constexpr int32_t kWsaEinval = 10022;
constexpr int32_t kWsaEmfile = 10024;
constexpr int32_t kWsaEwouldblock = 10035;
constexpr int32_t kWsaEnotsock = 10038;
constexpr int32_t kWsaEmsgsize = 10040;
constexpr int32_t kWsaEafnosupport = 10047;
constexpr int32_t kWsaEaddrinuse = 10048;
constexpr int32_t kWsaEaddrnotavail = 10049;
constexpr int32_t kWsaEnetunreach = 10051;
constexpr int32_t kWsaEnobufs = 10055;
constexpr int32_t kWsaEconnrefused = 10061;
constexpr int32_t kWsaEhostunreach = 10065;

// The calls that can fail. Socket calls leave their error in
// LastSocketError(), the others in LastSystemError(), as their Windows
// counterparts do.
struct Ops {
  int32_t (*socket_startup)();  // 0 or the socket error code
  void (*socket_cleanup)();
  SocketHandle (*udp_socket)();
  int (*bind)(SocketHandle s, const SockAddrIn& a);  // 0 or -1
  // Bytes sent, or -1.
  int (*send_to)(SocketHandle s, const void* buf, uint32_t len, const SockAddrIn& to);
  // Length of the datagram read (which may exceed cap; only cap bytes are
  // stored), or -1 (nothing waiting: kWsaEwouldblock).
  int (*recv_from)(SocketHandle s, void* buf, uint32_t cap, SockAddrIn* from);
  int (*close_socket)(SocketHandle s);  // 0 or -1
  NetEvent* (*create_net_event)();       // null on failure
  // Ties the event to the socket's read readiness; the socket becomes
  // non-blocking, as the Windows call makes it.
  int (*select_read)(SocketHandle s, NetEvent* e);  // 0 or -1
  int (*set_net_event)(NetEvent* e);                // 0 or -1
  int (*reset_net_event)(NetEvent* e);              // 0 or -1
  int (*close_net_event)(NetEvent* e);              // 0 or -1
  // Lowest index whose event is set or whose socket is readable, or
  // kWaitTimeout, or kWaitFailed. At most 64 events.
  int (*wait_net_events)(NetEvent* const* events, uint32_t count, uint32_t timeout_ms);
  // Consulted whenever the library makes an event; 0, or -1 with the system
  // error set. The events themselves are portable (support/event.h).
  int (*create_event)();
  ThreadHandle (*start_thread)(void (*fn)(void*), void* arg);  // null on failure
  // Releases the handle of a thread that has ended (joins it on POSIX).
  int (*close_thread)(ThreadHandle t);                          // 0 or -1
  FileHandle (*open_append)(const char* path);                  // shared, created if missing
  int (*write_file)(FileHandle f, const void* buf, uint32_t len);  // 0 or -1
  int (*close_file)(FileHandle f);                                 // 0 or -1
  // Whole file into out; -1 when it cannot be opened or read.
  int (*read_file)(const char* path, std::vector<uint8_t>& out);
  // Dotted address first, then name resolution; first IPv4 address.
  bool (*resolve_ipv4)(const char* host, uint32_t* addr_be);
};

// The process's table; DefaultOps() gives the real calls back.
Ops& ops();
Ops DefaultOps();

int32_t LastSocketError();
void SetLastSocketError(int32_t code);
int32_t LastSystemError();
void SetLastSystemError(int32_t code);

// The system's message text for an error code, ending in CR LF as the
// system gives it; false when it has none.
bool ErrorText(int32_t code, std::string& out);

// Monotonic milliseconds, wrapping at 2^32.
uint32_t TickCount();
uint32_t CurrentThreadId();

// Whole pages straight from the system, for the large copies of blocks: the
// allocator would keep them in a thread's arena after they are freed, so a
// side that sent one large block would hold its size for good. Null when
// the system refuses; FreePages takes the size that was asked for.
uint8_t* AllocPages(size_t size);
void FreePages(uint8_t* p, size_t size);

// Maps an errno value to its Windows Sockets number (POSIX backend).
int32_t SocketErrorFromErrno(int e);

}  // namespace blockwire::platform
