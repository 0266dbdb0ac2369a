// The platform layer: the only code that includes operating-system headers.
//
// Everything above it sees IPv4 datagram sockets, a wait on the read readiness
// of up to 64 sockets (each with an event that can also be set and reset by
// hand, which is how a waiter is woken), error codes as Windows Sockets
// numbers on every OS with their message texts, a 32-bit millisecond tick,
// append-only files, whole-file reads, IPv4 name resolution, threads and the
// current thread id. For a single I/O loop thread it also offers a Poller (a
// wait on many sockets plus a wake handle that any thread can use) and
// batched receive and send. posix.cpp and win32.cpp implement it.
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

// ---------------------------------------------------------------------------
// The I/O loop's calls (in Ops below): one thread waits on the readiness of
// many sockets and on a wake, then moves datagrams in batches.
//
// A Poller watches up to kMaxPollSockets UDP sockets (made by udp_socket and
// bound; distinct) for read readiness, level-triggered: a socket that still
// holds datagrams after a bounded batch read is reported again by the next
// wait, so a loop that reads at most so many per turn loses nothing. It also
// has a wake that any thread may set with poll_wake, which ends the wait.
// Only the loop thread waits; poll_wake is the one call other threads make.
// The Poller does not own its sockets: close the Poller before them (a wait
// over a socket closed meanwhile never reports it on Linux and fails on
// Windows).
//
// create_poller makes each socket non-blocking, as select_read does, so that
// recv_batch and send_batch never block.
//
// Sharing the sockets with NetEvents:
// - Linux: a socket may be tied to a NetEvent by select_read as well and
//   waited on by wait_net_events too; neither wait consumes anything, so the
//   two do not disturb each other (only the reads decide).
// - Windows: a socket belongs to one mechanism. An event select
//   (WSAEventSelect, which select_read is) keeps its own record of FD_READ,
//   re-armed by every read, and fixes the socket's mode; Winsock does not
//   promise that it and WSAPoll/select agree on one socket. So a pool that
//   uses a Poller there only makes and binds its sockets (udp_socket, bind)
//   and does not call select_read on them while the Poller lives.
//   create_poller itself ends any event select still in force on them
//   (WSAEventSelect with no events) before it makes them non-blocking
//   (ioctlsocket FIONBIO): the NetEvents they were tied to are no longer
//   signalled by them, so a wait_net_events over the same sockets and a
//   Poller cannot run over the same sockets at once on Windows.
struct Poller;

// poll_wait's time-out that waits without limit.
constexpr uint32_t kWaitForever = UINT32_MAX;
// Most sockets one Poller watches: as many as wait_net_events takes, the
// same on every OS so that the contract is one.
constexpr uint32_t kMaxPollSockets = 64;

// One datagram of recv_batch. The caller sets buf and cap; the call sets len
// and from. len is the datagram's real length, which may exceed cap: then
// only cap bytes were stored and the rest is gone (Linux reports the exact
// length; Windows, whose call only says WSAEMSGSIZE, reports cap + 1, so
// "len > cap" is the test either way). A zero-length datagram is a datagram
// with len 0.
struct RecvSlot {
  uint8_t* buf = nullptr;
  uint32_t cap = 0;
  uint32_t len = 0;
  SockAddrIn from;
};

// One datagram of send_batch: len bytes at buf to the address to.
struct SendSlot {
  const uint8_t* buf = nullptr;
  uint32_t len = 0;
  SockAddrIn to;
};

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

  // The I/O loop's calls; see Poller above. Their errors are socket errors
  // (LastSocketError).
  //
  // A Poller over sockets[0..count), count at most kMaxPollSockets (0 makes
  // one that only waits for its wake); the array is copied. Null on failure
  // with LastSocketError set (kWsaEinval for a bad count or a socket twice,
  // the system's error otherwise); nothing is left open then, though the
  // sockets may already have been made non-blocking.
  Poller* (*create_poller)(const SocketHandle* sockets, uint32_t count);
  // Waits up to timeout_ms (kWaitForever: without limit) until a socket is
  // readable (a datagram, or an error waiting to be read) or the wake is
  // set. Writes the indexes of the ready sockets, ascending and each once, to
  // ready[0..*ready_count) (ready holds the Poller's count entries), and
  // *woken = whether poll_wake was called since the last wait returned,
  // which it clears. 0 for readiness, wake or time-out (at a time-out
  // *ready_count is 0 and *woken false), or -1 on failure (outputs as at a
  // time-out). It
  // returns only with something to report or at the time-out: a wake
  // already reported by an earlier wait does not end a later one. An
  // interrupted system wait goes on with the time that is left. Loop thread
  // only.
  int (*poll_wait)(Poller* p, uint32_t timeout_ms, uint16_t* ready, uint32_t* ready_count,
                   bool* woken);
  // Sets the wake: the current wait, or the next one, returns with *woken.
  // Any thread, any number of times; wakes before a wait returns coalesce
  // into one, and a call while a wake is pending makes no system call.
  // 0, or -1 (the wake is then not set).
  int (*poll_wake)(Poller* p);
  // Frees the Poller and its wake; 0 or -1 (freed either way). Its sockets
  // stay open and non-blocking (the pool owns them). No wait and no
  // poll_wake may run on it meanwhile or after.
  int (*close_poller)(Poller* p);
  // Reads up to n datagrams waiting on a non-blocking socket into slots[0..),
  // without waiting: how many were read (0 when none waited, with
  // LastSocketError kWsaEwouldblock), or -1 with LastSocketError when the
  // first read failed otherwise. Fewer than n: no more waited, or a read
  // failed after some had been read; that failure is not reported by this
  // call (Linux gives a pending socket error to the next call; Windows's
  // one-time errors, such as WSAECONNRESET after an ICMP port unreachable,
  // are then lost). A datagram longer than its slot's cap is read as
  // described at RecvSlot and the batch goes on.
  int (*recv_batch)(SocketHandle s, RecvSlot* slots, uint32_t n);
  // Sends slots[0..n) from one socket, in order, without waiting: how many
  // went. It stops at the first that fails (kWsaEwouldblock when the send
  // buffer is full), leaving its error in LastSocketError; -1 when the first
  // failed, n when all went.
  int (*send_batch)(SocketHandle s, const SendSlot* slots, uint32_t n);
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
