// Windows implementation of the platform layer, on Winsock 2 and Win32.
//
// Socket errors are WSAGetLastError's own numbers and message texts come
// from FormatMessageA in the user's default language, so the log of this
// build carries what the system says. Read notification is WSAEventSelect
// with one event per socket, waited on with WSAWaitForMultipleEvents, which
// reports the lowest signalled index, as its callers expect.
//
// The Poller is select over its sockets plus a wake socket bound to
// 127.0.0.1 that is woken by a one-byte datagram it sends itself; the
// batches are loops of recvfrom and sendto. select, not WSAPoll (Vista),
// so that the Poller adds no Winsock import newer than the DLL had.
//
// Room in an fd_set for a Poller's sockets and its wake (this file's sets
// only; Winsock's select reads the count the set carries).
#define FD_SETSIZE 128
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace blockwire::platform {

struct NetEvent {
  WSAEVENT ev = WSA_INVALID_EVENT;
};

struct Poller {
  SOCKET wake_sock = INVALID_SOCKET;  // bound to 127.0.0.1, non-blocking
  sockaddr_in wake_addr{};            // its own address: poll_wake sends there
  uint32_t count = 0;
  // The wake itself; the datagram only ends the system wait.
  std::atomic<bool> wake{false};
  SOCKET socks[kMaxPollSockets] = {};
};
static_assert(FD_SETSIZE > kMaxPollSockets, "an fd_set holds the sockets and the wake");

// Start record of one thread. It lives on the heap because the new thread reads fn and arg from
// it, perhaps after WinStartThread has returned; WinCloseThread frees it.
struct Thread {
  HANDLE h = nullptr;
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
};

namespace {

sockaddr_in ToSys(const SockAddrIn& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = a.port_be;
  s.sin_addr.s_addr = a.addr_be;
  return s;
}

int32_t WinStartup() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 0), &data);
}
void WinCleanup() { WSACleanup(); }

SocketHandle WinUdpSocket() {
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
  return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
}

int WinBind(SocketHandle s, const SockAddrIn& a) {
  sockaddr_in sa = ToSys(a);
  return ::bind(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0
                                                                                           : -1;
}

int WinSendTo(SocketHandle s, const void* buf, uint32_t len, const SockAddrIn& to) {
  sockaddr_in sa = ToSys(to);
  int n = ::sendto(static_cast<SOCKET>(s), static_cast<const char*>(buf), static_cast<int>(len), 0,
                   reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return n == SOCKET_ERROR ? -1 : n;
}

int WinRecvFrom(SocketHandle s, void* buf, uint32_t cap, SockAddrIn* from) {
  sockaddr_in sa{};
  int sl = sizeof sa;
  int n = ::recvfrom(static_cast<SOCKET>(s), static_cast<char*>(buf), static_cast<int>(cap), 0,
                     reinterpret_cast<sockaddr*>(&sa), &sl);
  // A datagram longer than cap also ends here: Winsock fills the buffer and then fails with
  // WSAEMSGSIZE. A return of 0 is an empty datagram, not an error.
  if (n == SOCKET_ERROR) return -1;
  if (from) {
    *from = SockAddrIn{};
    from->family = kAfInet;
    from->port_be = sa.sin_port;
    from->addr_be = sa.sin_addr.s_addr;
  }
  return n;
}

int WinCloseSocket(SocketHandle s) {
  return ::closesocket(static_cast<SOCKET>(s)) == 0 ? 0 : -1;
}

NetEvent* WinCreateNetEvent() {
  WSAEVENT ev = WSACreateEvent();
  if (ev == WSA_INVALID_EVENT) return nullptr;
  auto* e = new (std::nothrow) NetEvent;
  if (!e) {
    WSACloseEvent(ev);
    // Set after WSACloseEvent, so that closing the event cannot replace the code.
    WSASetLastError(WSAENOBUFS);
    return nullptr;
  }
  e->ev = ev;
  return e;
}

int WinSelectRead(SocketHandle s, NetEvent* e) {
  // WSAEventSelect also makes the socket non-blocking, so a WinRecvFrom with nothing queued
  // returns -1 with WSAEWOULDBLOCK. Events from WSACreateEvent are manual-reset and stay signalled
  // until WinResetNetEvent clears them.
  return WSAEventSelect(static_cast<SOCKET>(s), e->ev, FD_READ) == 0 ? 0 : -1;
}
int WinSetNetEvent(NetEvent* e) { return WSASetEvent(e->ev) ? 0 : -1; }
int WinResetNetEvent(NetEvent* e) { return WSAResetEvent(e->ev) ? 0 : -1; }
int WinCloseNetEvent(NetEvent* e) {
  int r = WSACloseEvent(e->ev) ? 0 : -1;
  delete e;
  return r;
}

int WinWaitNetEvents(NetEvent* const* events, uint32_t count, uint32_t timeout_ms) {
  if (count == 0 || count > WSA_MAXIMUM_WAIT_EVENTS) {
    WSASetLastError(WSAEINVAL);
    return kWaitFailed;
  }
  WSAEVENT evs[WSA_MAXIMUM_WAIT_EVENTS];
  for (uint32_t i = 0; i < count; ++i) evs[i] = events[i]->ev;
  // Waits for any one event, not for all, and not alertably, so no completion routine can end the
  // wait. With events 1 and 3 of 4 signalled, r is WSA_WAIT_EVENT_0 + 1 and the result is 1.
  DWORD r = WSAWaitForMultipleEvents(count, evs, FALSE, timeout_ms, FALSE);
  if (r == WSA_WAIT_TIMEOUT) return kWaitTimeout;
  if (r >= WSA_WAIT_EVENT_0 && r < WSA_WAIT_EVENT_0 + count)
    return static_cast<int>(r - WSA_WAIT_EVENT_0);
  return kWaitFailed;
}

// There is nothing to allocate: Event is built on a mutex and a condition variable, and
// Event::Create needs the 0 to go on.
int WinCreateEvent() { return 0; }

DWORD WINAPI ThreadTrampoline(LPVOID p) {
  auto* t = static_cast<Thread*>(p);
  t->fn(t->arg);
  return 0;
}

ThreadHandle WinStartThread(void (*fn)(void*), void* arg) {
  auto* t = new (std::nothrow) Thread;
  if (!t) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  t->fn = fn;
  t->arg = arg;
  DWORD id;
  // fn and arg are set before this call because the thread may run at once, even before t->h is
  // stored; ThreadTrampoline therefore must not rely on h.
  t->h = CreateThread(nullptr, 0, ThreadTrampoline, t, 0, &id);
  if (!t->h) {
    delete t;
    return nullptr;
  }
  return t;
}

// Blocks until the thread function has returned, so a thread must not close itself: the wait would
// never end. After a return of 0, t is no longer valid.
int WinCloseThread(ThreadHandle t) {
  // The thread has given its end signal; let it leave before the handle goes.
  WaitForSingleObject(t->h, INFINITE);
  if (!CloseHandle(t->h)) return -1;
  delete t;
  return 0;
}

FileHandle WinOpenAppend(const char* path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes writes land at the current end of the file,
  // even if another handle has extended it. OPEN_ALWAYS creates a missing file and keeps the
  // contents of an existing one.
  HANDLE h = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? kInvalidFile : reinterpret_cast<FileHandle>(h);
}

int WinWriteFile(FileHandle f, const void* buf, uint32_t len) {
  const char* p = static_cast<const char*>(buf);
  // Goes on after a short write: if 60 of 100 bytes are taken, the next call offers the last 40. A
  // failure may leave the earlier part in the file.
  while (len > 0) {
    DWORD n = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(f), p, len, &n, nullptr)) return -1;
    p += n;
    len -= n;
  }
  return 0;
}

int WinCloseFile(FileHandle f) { return CloseHandle(reinterpret_cast<HANDLE>(f)) ? 0 : -1; }

int WinReadFile(const char* path, std::vector<uint8_t>& out) {
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  DWORD size = GetFileSize(h, nullptr);
  if (size == INVALID_FILE_SIZE) {
    CloseHandle(h);
    return -1;
  }
  out.resize(size);
  DWORD got = 0;
  // An empty file skips ReadFile and counts as success, with out left empty.
  BOOL ok = size == 0 || ReadFile(h, out.data(), size, &got, nullptr);
  CloseHandle(h);
  if (!ok) return -1;
  out.resize(got);
  return 0;
}

bool WinResolve(const char* host, uint32_t* addr_be) {
  unsigned long a = inet_addr(host);
  // inet_addr returns INADDR_NONE both for text it cannot parse and for the broadcast address, so
  // that one address is recognised by its spelling. Other names go on to getaddrinfo.
  if (a != INADDR_NONE || std::strcmp(host, "255.255.255.255") == 0) {
    *addr_be = a;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
  bool ok = false;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      *addr_be = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
      ok = true;
      break;
    }
  }
  freeaddrinfo(res);
  return ok;
}

// ---------------------------------------------------------------------------
// The I/O loop's Poller and batches

void ClosePreservingError(SOCKET s) {
  const int e = WSAGetLastError();
  closesocket(s);
  WSASetLastError(e);
}

Poller* WinCreatePoller(const SocketHandle* sockets, uint32_t count) {
  if (count > kMaxPollSockets || (count > 0 && !sockets)) {
    WSASetLastError(WSAEINVAL);
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i)
    for (uint32_t j = 0; j < i; ++j)
      if (sockets[i] == sockets[j]) {
        WSASetLastError(WSAEINVAL);
        return nullptr;
      }
  for (uint32_t i = 0; i < count; ++i) {
    const auto s = static_cast<SOCKET>(sockets[i]);
    // A socket belongs to one mechanism (platform.h): end any event select
    // in force, which also frees its mode, then make it non-blocking.
    u_long on = 1;
    if (WSAEventSelect(s, nullptr, 0) != 0 || ioctlsocket(s, FIONBIO, &on) != 0) return nullptr;
  }
  auto* p = new (std::nothrow) Poller;
  if (!p) {
    WSASetLastError(WSAENOBUFS);
    return nullptr;
  }
  p->count = count;
  p->wake_sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (p->wake_sock == INVALID_SOCKET) {
    delete p;
    return nullptr;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  int sl = sizeof sa;
  u_long on = 1;
  if (::bind(p->wake_sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(p->wake_sock, reinterpret_cast<sockaddr*>(&p->wake_addr), &sl) != 0 ||
      ioctlsocket(p->wake_sock, FIONBIO, &on) != 0) {
    ClosePreservingError(p->wake_sock);
    delete p;
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) p->socks[i] = static_cast<SOCKET>(sockets[i]);
  return p;
}

int WinPollWait(Poller* p, uint32_t timeout_ms, uint16_t* ready, uint32_t* ready_count,
                bool* woken) {
  *ready_count = 0;
  *woken = false;
  const bool forever = timeout_ms == kWaitForever;
  const DWORD start = GetTickCount();
  for (;;) {
    timeval tv{};
    if (!forever) {
      // Wrap-aware: a wait is shorter than the tick's 49.7-day period.
      const DWORD spent = GetTickCount() - start;
      const DWORD left = spent < timeout_ms ? timeout_ms - spent : 0;
      tv.tv_sec = static_cast<long>(left / 1000);
      tv.tv_usec = static_cast<long>(left % 1000) * 1000;
    }
    fd_set set;
    FD_ZERO(&set);
    for (uint32_t i = 0; i < p->count; ++i) FD_SET(p->socks[i], &set);
    FD_SET(p->wake_sock, &set);
    const int n = ::select(0, &set, nullptr, nullptr, forever ? nullptr : &tv);
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEINTR) continue;
      return -1;
    }
    if (n > 0 && FD_ISSET(p->wake_sock, &set)) {
      // Drain the wake socket before the flag: a wake set after the drain
      // sends again, so none is lost; one set between the two leaves a
      // stale datagram that a later wait drains without reporting anything.
      // Datagrams from strangers on the loopback port are drained alike.
      char b[16];
      for (int k = 0; k < 1024; ++k) {
        if (::recv(p->wake_sock, b, sizeof b, 0) != SOCKET_ERROR) continue;
        if (WSAGetLastError() != WSAEMSGSIZE) break;
      }
    }
    *woken = p->wake.exchange(false, std::memory_order_acq_rel);
    uint32_t c = 0;
    // Readable includes an error waiting to be read (WSAECONNRESET after an
    // ICMP port unreachable): the read takes it.
    for (uint32_t i = 0; n > 0 && i < p->count; ++i)
      if (FD_ISSET(p->socks[i], &set)) ready[c++] = static_cast<uint16_t>(i);
    *ready_count = c;
    if (c > 0 || *woken) return 0;
    if (!forever && GetTickCount() - start >= timeout_ms) return 0;
  }
}

int WinPollWake(Poller* p) {
  if (p->wake.exchange(true, std::memory_order_acq_rel)) return 0;  // already pending
  const char one = 1;
  if (::sendto(p->wake_sock, &one, 1, 0, reinterpret_cast<const sockaddr*>(&p->wake_addr),
               sizeof p->wake_addr) == 1)
    return 0;
  // A wait would not end, so the wake is not set.
  p->wake.store(false, std::memory_order_release);
  return -1;
}

int WinClosePoller(Poller* p) {
  const int r = closesocket(p->wake_sock) == 0 ? 0 : -1;
  delete p;
  return r;
}

int WinRecvBatch(SocketHandle s, RecvSlot* slots, uint32_t n) {
  uint32_t done = 0;
  while (done < n) {
    RecvSlot& slot = slots[done];
    sockaddr_in sa{};
    int sl = sizeof sa;
    const int cap = static_cast<int>(std::min<uint32_t>(slot.cap, INT_MAX));
    int got = ::recvfrom(static_cast<SOCKET>(s), reinterpret_cast<char*>(slot.buf), cap, 0,
                         reinterpret_cast<sockaddr*>(&sa), &sl);
    if (got == SOCKET_ERROR) {
      const int e = WSAGetLastError();
      if (e == WSAEMSGSIZE) {
        // Longer than the buffer: its first cap bytes are stored, the rest
        // is gone, and Winsock does not say how long it was.
        got = -1;
      } else if (e == WSAEWOULDBLOCK || done > 0) {
        return static_cast<int>(done);
      } else {
        return -1;
      }
    }
    slot.len = got >= 0 ? static_cast<uint32_t>(got) : static_cast<uint32_t>(cap) + 1;
    slot.from = SockAddrIn{};
    slot.from.family = kAfInet;
    slot.from.port_be = sa.sin_port;
    slot.from.addr_be = sa.sin_addr.s_addr;
    ++done;
  }
  return static_cast<int>(done);
}

int WinSendBatch(SocketHandle s, const SendSlot* slots, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const sockaddr_in sa = ToSys(slots[i].to);
    if (::sendto(static_cast<SOCKET>(s), reinterpret_cast<const char*>(slots[i].buf),
                 static_cast<int>(slots[i].len), 0, reinterpret_cast<const sockaddr*>(&sa),
                 sizeof sa) == SOCKET_ERROR)
      return i == 0 ? -1 : static_cast<int>(i);
  }
  return static_cast<int>(n);
}

}  // namespace

Ops DefaultOps() {
  return Ops{WinStartup,       WinCleanup,        WinUdpSocket,     WinBind,
             WinSendTo,        WinRecvFrom,       WinCloseSocket,   WinCreateNetEvent,
             WinSelectRead,    WinSetNetEvent,    WinResetNetEvent, WinCloseNetEvent,
             WinWaitNetEvents, WinCreateEvent,    WinStartThread,   WinCloseThread,
             WinOpenAppend,    WinWriteFile,      WinCloseFile,     WinReadFile,
             WinResolve,       WinCreatePoller,   WinPollWait,      WinPollWake,
             WinClosePoller,   WinRecvBatch,      WinSendBatch};
}

int32_t LastSocketError() { return WSAGetLastError(); }
void SetLastSocketError(int32_t code) { WSASetLastError(code); }
int32_t LastSystemError() { return static_cast<int32_t>(GetLastError()); }
void SetLastSystemError(int32_t code) { SetLastError(static_cast<DWORD>(code)); }

// errno values do not reach this build's log; kept for the shared interface.
int32_t SocketErrorFromErrno(int e) { return 10000 + e; }

bool ErrorText(int32_t code, std::string& out) {
  char* text = nullptr;
  // The system allocates the text and stores its address through the cast &text, hence the
  // LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments
  // are passed.
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<LPSTR>(&text), 0, nullptr);
  if (n == 0 || !text) return false;
  out.assign(text, n);
  LocalFree(text);
  return true;
}

uint16_t HostToNet16(uint16_t v) { return htons(v); }
uint16_t NetToHost16(uint16_t v) { return ntohs(v); }

std::string AddrToText(const SockAddrIn& a) {
  const auto* b = reinterpret_cast<const uint8_t*>(&a.addr_be);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

uint32_t TickCount() { return GetTickCount(); }
uint8_t* AllocPages(size_t size) {
  return static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

void FreePages(uint8_t* p, size_t) {
  // MEM_RELEASE needs a size of 0 and the base address that AllocPages returned. It frees the
  // whole reservation, which is why the size parameter is ignored.
  if (p) VirtualFree(p, 0, MEM_RELEASE);
}

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

}  // namespace blockwire::platform
