// POSIX implementation of the platform layer.
//
// Socket read notification is modelled on the Windows event select: each
// NetEvent pairs a socket with an eventfd. The event counts as set while its
// manual flag is on (set by hand) or its socket has a datagram waiting, so a
// wait reports the lowest such index and a socket that still holds datagrams
// is reported again at once. Socket errors are kept per thread as Windows
// Sockets numbers, so the log reads the same whichever build wrote it.
//
// The Poller is an epoll set (level-triggered) over the sockets plus an
// eventfd as its wake; the batches are recvmmsg and sendmmsg.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>

namespace blockwire::platform {

struct NetEvent {
  int efd = -1;
  int sock = -1;
  std::atomic<bool> manual{false};
};

struct Poller {
  int epfd = -1;
  int wakefd = -1;  // eventfd: written when the wake goes from clear to set
  uint32_t count = 0;
  // The wake itself; the eventfd only ends the system wait.
  std::atomic<bool> wake{false};
  epoll_event got[kMaxPollSockets + 1];
};

struct Thread {
  pthread_t id{};
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
};

namespace {

thread_local int32_t t_socket_error = 0;
thread_local int32_t t_system_error = 0;

struct ErrnoMap {
  int e;
  int32_t wsa;
};
// Searched in order both ways; where two errno values share a number, the one
// whose text matches the Windows meaning comes first (ErrorText uses it).
const ErrnoMap kErrnoMap[] = {
    {EADDRINUSE, kWsaEaddrinuse},     {EADDRNOTAVAIL, kWsaEaddrnotavail},
    {EACCES, kWsaEacces},             {ECONNREFUSED, kWsaEconnrefused},
    {EMSGSIZE, kWsaEmsgsize},         {EWOULDBLOCK, kWsaEwouldblock},
    {EINVAL, kWsaEinval},             {ENOTSOCK, kWsaEnotsock},
    {EBADF, kWsaEnotsock},            {ENETUNREACH, kWsaEnetunreach},
    {EHOSTUNREACH, kWsaEhostunreach}, {EAFNOSUPPORT, kWsaEafnosupport},
    {EINTR, kWsaEintr},               {ENOBUFS, kWsaEnobufs},
    {EMFILE, kWsaEmfile},
};

void FailSocket() { t_socket_error = SocketErrorFromErrno(errno); }
void FailSystem() { t_system_error = errno; }

sockaddr_in ToSys(const SockAddrIn& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = a.port_be;
  s.sin_addr.s_addr = a.addr_be;
  return s;
}

int32_t PosixStartup() { return 0; }
void PosixCleanup() {}

SocketHandle PosixUdpSocket() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    FailSocket();
    return kInvalidSocket;
  }
  return s;
}

int PosixBind(SocketHandle s, const SockAddrIn& a) {
  sockaddr_in sa = ToSys(a);
  if (::bind(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    FailSocket();
    return -1;
  }
  return 0;
}

int PosixSendTo(SocketHandle s, const void* buf, uint32_t len, const SockAddrIn& to) {
  sockaddr_in sa = ToSys(to);
  for (;;) {
    ssize_t n = ::sendto(static_cast<int>(s), buf, len, MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    FailSocket();
    return -1;
  }
}

int PosixRecvFrom(SocketHandle s, void* buf, uint32_t cap, SockAddrIn* from) {
  sockaddr_in sa{};
  socklen_t sl = sizeof sa;
  for (;;) {
    // MSG_TRUNC reports the datagram's real length, so that an oversized one
    // is recognised as such, as the Windows call does with its error.
    ssize_t n = ::recvfrom(static_cast<int>(s), buf, cap, MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&sa), &sl);
    if (n >= 0) {
      if (from) {
        *from = SockAddrIn{};
        from->family = kAfInet;
        from->port_be = sa.sin_port;
        from->addr_be = sa.sin_addr.s_addr;
      }
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    FailSocket();
    return -1;
  }
}

int PosixCloseSocket(SocketHandle s) {
  if (::close(static_cast<int>(s)) != 0) {
    FailSocket();
    return -1;
  }
  return 0;
}

NetEvent* PosixCreateNetEvent() {
  auto* e = new (std::nothrow) NetEvent;
  if (!e) {
    t_socket_error = kWsaEnobufs;
    return nullptr;
  }
  e->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (e->efd < 0) {
    FailSocket();
    delete e;
    return nullptr;
  }
  return e;
}

int PosixSelectRead(SocketHandle s, NetEvent* e) {
  int fd = static_cast<int>(s);
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
    FailSocket();
    return -1;
  }
  e->sock = fd;
  return 0;
}

int PosixSetNetEvent(NetEvent* e) {
  e->manual.store(true, std::memory_order_release);
  uint64_t one = 1;
  if (::write(e->efd, &one, sizeof one) < 0 && errno != EAGAIN) {
    FailSocket();
    return -1;
  }
  return 0;
}

int PosixResetNetEvent(NetEvent* e) {
  e->manual.store(false, std::memory_order_release);
  uint64_t v;
  while (::read(e->efd, &v, sizeof v) > 0) {
  }
  return 0;
}

int PosixCloseNetEvent(NetEvent* e) {
  int r = 0;
  if (e->efd >= 0 && ::close(e->efd) != 0) {
    FailSocket();
    r = -1;
  }
  delete e;
  return r;
}

int PosixWaitNetEvents(NetEvent* const* events, uint32_t count, uint32_t timeout_ms) {
  if (count == 0 || count > 64) {
    t_socket_error = kWsaEinval;
    return kWaitFailed;
  }
  pollfd fds[128];
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    fds[n++] = pollfd{events[i]->sock, POLLIN, 0};
    fds[n++] = pollfd{events[i]->efd, POLLIN, 0};
  }
  int timeout = timeout_ms > 0x7fffffffu ? -1 : static_cast<int>(timeout_ms);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    // A manual flag can be on while its eventfd count was drained by a racing
    // reset, so the flags are read first; then one poll, without waiting if a
    // flag is on, tells which sockets are readable, and the lowest index of
    // either kind wins.
    bool manual = false;
    for (uint32_t i = 0; i < count && !manual; ++i)
      manual = events[i]->manual.load(std::memory_order_acquire);
    int r = ::poll(fds, n, manual ? 0 : timeout);
    if (r < 0 && errno != EINTR) {
      FailSocket();
      return kWaitFailed;
    }
    if (r > 0 || manual) {
      for (uint32_t i = 0; i < count; ++i) {
        if (events[i]->manual.load(std::memory_order_acquire)) return static_cast<int>(i);
        if (r > 0 && (fds[2 * i].revents & (POLLIN | POLLERR))) return static_cast<int>(i);
      }
      for (uint32_t i = 0; r > 0 && i < count; ++i) {
        // A closed socket never becomes readable again, as closing ends the
        // event select on Windows; without this poll would report it at once
        // for ever.
        if (fds[2 * i].revents & POLLNVAL) fds[2 * i].fd = -1;
        // Only a stale eventfd count was left over from a reset race: drain it.
        if (fds[2 * i + 1].revents & POLLIN) {
          uint64_t v;
          while (::read(events[i]->efd, &v, sizeof v) > 0) {
          }
        }
      }
    } else if (r == 0) {
      return kWaitTimeout;
    }
    // Woken without a result (a signal, a reset race, a closed socket): go on
    // waiting for what is left of the time-out only.
    if (timeout >= 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (spent >= timeout) return kWaitTimeout;
      timeout -= static_cast<int>(spent);
      start = now;
    }
  }
}

int PosixCreateEvent() { return 0; }

void* ThreadTrampoline(void* p) {
  auto* t = static_cast<Thread*>(p);
  t->fn(t->arg);
  return nullptr;
}

ThreadHandle PosixStartThread(void (*fn)(void*), void* arg) {
  auto* t = new (std::nothrow) Thread;
  if (!t) {
    t_system_error = ENOMEM;
    return nullptr;
  }
  t->fn = fn;
  t->arg = arg;
  int e = pthread_create(&t->id, nullptr, ThreadTrampoline, t);
  if (e != 0) {
    t_system_error = e;
    delete t;
    return nullptr;
  }
  return t;
}

int PosixCloseThread(ThreadHandle t) {
  int e = pthread_join(t->id, nullptr);
  if (e != 0) {
    t_system_error = e;
    return -1;
  }
  delete t;
  return 0;
}

FileHandle PosixOpenAppend(const char* path) {
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    FailSystem();
    return kInvalidFile;
  }
  return fd;
}

int PosixWriteFile(FileHandle f, const void* buf, uint32_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = ::write(static_cast<int>(f), p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      FailSystem();
      return -1;
    }
    p += n;
    len -= static_cast<uint32_t>(n);
  }
  return 0;
}

int PosixCloseFile(FileHandle f) {
  if (::close(static_cast<int>(f)) != 0) {
    FailSystem();
    return -1;
  }
  return 0;
}

int PosixReadFile(const char* path, std::vector<uint8_t>& out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    FailSystem();
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    FailSystem();
    ::close(fd);
    return -1;
  }
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      FailSystem();
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  ::close(fd);
  return 0;
}

bool PosixResolve(const char* host, uint32_t* addr_be) {
  in_addr a{};
  if (::inet_aton(host, &a) != 0) {
    *addr_be = a.s_addr;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
  bool ok = false;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      *addr_be = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
      ok = true;
      break;
    }
  }
  ::freeaddrinfo(res);
  return ok;
}

// ---------------------------------------------------------------------------
// The I/O loop's Poller and batches

// Marks the wake's entry in the epoll set; sockets carry their index.
constexpr uint32_t kWakeTag = UINT32_MAX;
// Datagrams per recvmmsg/sendmmsg call; longer batches take several.
constexpr uint32_t kMmsgChunk = 64;

uint64_t MonoMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void ClosePollerFds(Poller* p) {
  const int e = errno;
  if (p->epfd >= 0) ::close(p->epfd);
  if (p->wakefd >= 0) ::close(p->wakefd);
  errno = e;
}

Poller* PosixCreatePoller(const SocketHandle* sockets, uint32_t count) {
  if (count > kMaxPollSockets || (count > 0 && !sockets)) {
    t_socket_error = kWsaEinval;
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i)
    for (uint32_t j = 0; j < i; ++j)
      if (sockets[i] == sockets[j]) {
        t_socket_error = kWsaEinval;
        return nullptr;
      }
  auto* p = new (std::nothrow) Poller;
  if (!p) {
    t_socket_error = kWsaEnobufs;
    return nullptr;
  }
  p->count = count;
  p->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (p->epfd >= 0) p->wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  bool ok = p->epfd >= 0 && p->wakefd >= 0;
  if (ok) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = kWakeTag;
    ok = ::epoll_ctl(p->epfd, EPOLL_CTL_ADD, p->wakefd, &ev) == 0;
  }
  for (uint32_t i = 0; ok && i < count; ++i) {
    const int fd = static_cast<int>(sockets[i]);
    const int fl = ::fcntl(fd, F_GETFL);
    ok = fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
    if (ok) {
      // Level-triggered (no EPOLLET): readiness stays while datagrams do.
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = i;
      ok = ::epoll_ctl(p->epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
    }
  }
  if (!ok) {
    FailSocket();
    ClosePollerFds(p);
    delete p;
    return nullptr;
  }
  return p;
}

int PosixPollWait(Poller* p, uint32_t timeout_ms, uint16_t* ready, uint32_t* ready_count,
                  bool* woken) {
  *ready_count = 0;
  *woken = false;
  const bool forever = timeout_ms == kWaitForever;
  const uint64_t deadline = MonoMs() + timeout_ms;
  const int max_events = static_cast<int>(p->count + 1);
  for (;;) {
    int wait_ms = -1;
    if (!forever) {
      const uint64_t now = MonoMs();
      const uint64_t left = deadline > now ? deadline - now : 0;
      wait_ms = static_cast<int>(std::min<uint64_t>(left, INT_MAX));
    }
    const int n = ::epoll_wait(p->epfd, p->got, max_events, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;  // with what is left of the time
      FailSocket();
      return -1;
    }
    uint64_t bits = 0;
    bool rang = false;
    for (int k = 0; k < n; ++k) {
      const uint32_t tag = p->got[k].data.u32;
      if (tag == kWakeTag) {
        rang = true;
      } else if (tag < p->count) {
        // EPOLLERR too: a pending socket error is for the read to take, or
        // level-triggered readiness would report it for ever.
        bits |= uint64_t{1} << tag;
      }
    }
    if (rang) {
      // Clear the eventfd before the flag: a wake set after the read writes
      // again, so none is lost; one set between the two leaves a stale count
      // that a later wait drains without reporting anything.
      uint64_t v;
      while (::read(p->wakefd, &v, sizeof v) > 0) {
      }
    }
    // The flag is read even when the eventfd did not ring: a wake whose
    // write is still on its way is reported now, its count later drained.
    *woken = p->wake.exchange(false, std::memory_order_acq_rel);
    uint32_t c = 0;
    for (uint32_t i = 0; bits != 0 && i < p->count; ++i)
      if (bits & (uint64_t{1} << i)) ready[c++] = static_cast<uint16_t>(i);
    *ready_count = c;
    if (c > 0 || *woken) return 0;
    if (!forever && MonoMs() >= deadline) return 0;
    // Only a stale wake count, or the system wait ended a little early: wait
    // on for what is left.
  }
}

int PosixPollWake(Poller* p) {
  if (p->wake.exchange(true, std::memory_order_acq_rel)) return 0;  // already pending
  const uint64_t one = 1;
  for (;;) {
    if (::write(p->wakefd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return 0;
    if (errno == EINTR) continue;
    // The counter is full (a stale count is 1 at most, so it cannot be) or
    // the descriptor is bad: a wait would not end, so the wake is not set.
    FailSocket();
    p->wake.store(false, std::memory_order_release);
    return -1;
  }
}

int PosixClosePoller(Poller* p) {
  int r = 0;
  if (p->epfd >= 0 && ::close(p->epfd) != 0) r = -1;
  if (p->wakefd >= 0 && ::close(p->wakefd) != 0) r = -1;
  if (r != 0) FailSocket();
  delete p;
  return r;
}

// One datagram's message of a recvmmsg or sendmmsg: one buffer, one address.
void FillMessage(mmsghdr& m, iovec& iov, sockaddr_in& name, void* buf, size_t len) {
  iov.iov_base = buf;
  iov.iov_len = len;
  m = mmsghdr{};
  m.msg_hdr.msg_name = &name;
  m.msg_hdr.msg_namelen = sizeof name;
  m.msg_hdr.msg_iov = &iov;
  m.msg_hdr.msg_iovlen = 1;
}

int PosixRecvBatch(SocketHandle s, RecvSlot* slots, uint32_t n) {
  const int fd = static_cast<int>(s);
  uint32_t done = 0;
  while (done < n) {
    const uint32_t k = std::min(n - done, kMmsgChunk);
    mmsghdr msgs[kMmsgChunk];
    iovec iov[kMmsgChunk];
    sockaddr_in names[kMmsgChunk];
    for (uint32_t i = 0; i < k; ++i) {
      RecvSlot& slot = slots[done + i];
      names[i] = sockaddr_in{};
      FillMessage(msgs[i], iov[i], names[i], slot.buf, slot.cap);
    }
    // MSG_TRUNC: each msg_len is the datagram's real length, as recv_from's.
    const int got = ::recvmmsg(fd, msgs, k, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      FailSocket();
      if (errno == EAGAIN || errno == EWOULDBLOCK) return static_cast<int>(done);
      return done == 0 ? -1 : static_cast<int>(done);
    }
    for (int i = 0; i < got; ++i) {
      RecvSlot& slot = slots[done + static_cast<uint32_t>(i)];
      slot.len = msgs[i].msg_len;
      slot.from = SockAddrIn{};
      slot.from.family = kAfInet;
      slot.from.port_be = names[i].sin_port;
      slot.from.addr_be = names[i].sin_addr.s_addr;
    }
    done += static_cast<uint32_t>(got);
    // Fewer than asked: nothing more waited (or the kernel keeps an error
    // for the next call). Asking again would cost a call that finds nothing.
    if (static_cast<uint32_t>(got) < k) break;
  }
  return static_cast<int>(done);
}

int PosixSendBatch(SocketHandle s, const SendSlot* slots, uint32_t n) {
  const int fd = static_cast<int>(s);
  uint32_t done = 0;
  while (done < n) {
    const uint32_t k = std::min(n - done, kMmsgChunk);
    mmsghdr msgs[kMmsgChunk];
    iovec iov[kMmsgChunk];
    sockaddr_in names[kMmsgChunk];
    for (uint32_t i = 0; i < k; ++i) {
      const SendSlot& slot = slots[done + i];
      names[i] = ToSys(slot.to);
      FillMessage(msgs[i], iov[i], names[i], const_cast<uint8_t*>(slot.buf), slot.len);
    }
    // sendmmsg returns how many went and drops the error of the one that
    // stopped it; the next call starts with that one and gives its error.
    const int sent = ::sendmmsg(fd, msgs, k, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      FailSocket();
      return done == 0 ? -1 : static_cast<int>(done);
    }
    done += static_cast<uint32_t>(sent);
  }
  return static_cast<int>(done);
}

}  // namespace

Ops DefaultOps() {
  return Ops{PosixStartup,       PosixCleanup,        PosixUdpSocket,     PosixBind,
             PosixSendTo,        PosixRecvFrom,       PosixCloseSocket,   PosixCreateNetEvent,
             PosixSelectRead,    PosixSetNetEvent,    PosixResetNetEvent, PosixCloseNetEvent,
             PosixWaitNetEvents, PosixCreateEvent,    PosixStartThread,   PosixCloseThread,
             PosixOpenAppend,    PosixWriteFile,      PosixCloseFile,     PosixReadFile,
             PosixResolve,       PosixCreatePoller,   PosixPollWait,      PosixPollWake,
             PosixClosePoller,   PosixRecvBatch,      PosixSendBatch};
}

int32_t LastSocketError() { return t_socket_error; }
void SetLastSocketError(int32_t code) { t_socket_error = code; }
int32_t LastSystemError() { return t_system_error; }
void SetLastSystemError(int32_t code) { t_system_error = code; }

int32_t SocketErrorFromErrno(int e) {
  for (const auto& m : kErrnoMap)
    if (m.e == e) return m.wsa;
  return 10000 + e;
}

bool ErrorText(int32_t code, std::string& out) {
  int e = code;
  if (code >= 10000) {
    e = code - 10000;
    for (const auto& m : kErrnoMap)
      if (m.wsa == code) {
        e = m.e;
        break;
      }
  }
  if (e <= 0) return false;
  char buf[256];
  buf[0] = 0;
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(e, buf, sizeof buf);
  if (!text || !*text || std::strncmp(text, "Unknown error", 13) == 0) return false;
  out.assign(text);
  out += "\r\n";
  return true;
}

uint16_t HostToNet16(uint16_t v) { return htons(v); }
uint16_t NetToHost16(uint16_t v) { return ntohs(v); }

std::string AddrToText(const SockAddrIn& a) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr ia{};
  ia.s_addr = a.addr_be;
  ::inet_ntop(AF_INET, &ia, buf, sizeof buf);
  return buf;
}

uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uint8_t* AllocPages(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

void FreePages(uint8_t* p, size_t size) {
  if (p) munmap(p, size);
}

uint32_t CurrentThreadId() {
  thread_local uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

}  // namespace blockwire::platform
