// Windows implementation of the platform layer, on Winsock 2 and Win32.
//
// Socket errors are WSAGetLastError's own numbers and message texts come
// from FormatMessageA in the user's default language, so the log of this
// build carries what the system says. Read notification is WSAEventSelect
// with one event per socket, waited on with WSAWaitForMultipleEvents, which
// reports the lowest signalled index as the receive thread expects.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>
#include <new>

#include "platform/platform.h"

namespace blockwire::platform {

struct NetEvent {
  WSAEVENT ev = WSA_INVALID_EVENT;
};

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

}  // namespace

// The initialisers are positional and must follow the member order of Ops. WinSetNetEvent and
// WinResetNetEvent share a signature, so swapping them would still compile.
Ops DefaultOps() {
  return Ops{WinStartup,       WinCleanup,        WinUdpSocket,     WinBind,
             WinSendTo,        WinRecvFrom,       WinCloseSocket,   WinCreateNetEvent,
             WinSelectRead,    WinSetNetEvent,    WinResetNetEvent, WinCloseNetEvent,
             WinWaitNetEvents, WinCreateEvent,    WinStartThread,   WinCloseThread,
             WinOpenAppend,    WinWriteFile,      WinCloseFile,     WinReadFile,
             WinResolve};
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
