// blockwire for C++17: the C API of blockwire.h behind classes that own what
// the library hands out.
//
//   blockwire::Server server([](const blockwire::Message& m) { return m.data; });
//   blockwire::Client client("me");
//   blockwire::bytes reply = client.request("hello");
//
// A process holds one side: one running Server or one registered Client at a
// time, never both (the C API has one). Both read Net.ini from the current
// directory and write their log (LogS.txt, LogC.txt) there.
//
// Threads. The library calls its callback on its own delivery thread, one
// message at a time, with nothing of its own held. In handler mode the
// callback copies each message into an inbox, and `threads` workers of the
// Server take them from it: several messages are handled at once, and each
// result is the answer. In manual mode on_message runs in the callback
// itself, in the order the messages came, and the host answers with reply()
// from any thread, on_message's own included. No exception ever reaches the
// library's thread. A close waits for the host's code up to a bound
// (set_close_wait) and leaves code still running behind, with a line on
// stderr; it works from the host's code too (a handler or on_message that
// destroys its Server), which it leaves to return by itself. The library's
// close waits for its delivery thread: when on_message is left behind, or
// asked for the close, a thread of the Server closes the library's server
// once on_message has returned, and the process's next side waits for that.
//
// Errors. The calls throw blockwire::failure, a std::system_error whose code
// is of blockwire::category() (compare it with blockwire::errc values); the
// overloads that take a std::error_code& report through it instead.
#ifndef BLOCKWIRE_HPP
#define BLOCKWIRE_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// The function blockwire_stats hides the struct of that name, which g++'s
// -Wshadow reports in hosts that build with it.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#endif
#include "blockwire.h"
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace blockwire {

// The library's failure codes, as TNetResult::Status and the calls give them.
enum class errc : int32_t {
  failed = BLOCKWIRE_E_FAILED,           // not sent, not running, or the wait failed
  no_answer = BLOCKWIRE_E_NO_ANSWER,     // woken without an answer
  unacknowledged = BLOCKWIRE_E_UNACKED,  // given up with packets unacknowledged
  unanswered = BLOCKWIRE_E_UNANSWERED,   // acknowledged but never answered
  incomplete = BLOCKWIRE_E_INCOMPLETE,   // the answer began but did not complete
};

namespace detail {

class category_impl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "blockwire"; }
  std::string message(int code) const override {
    switch (static_cast<errc>(code)) {
      case errc::failed:
        return "not sent, not running, or the wait failed";
      case errc::no_answer:
        return "woken without an answer";
      case errc::unacknowledged:
        return "given up with packets unacknowledged: the peer is silent";
      case errc::unanswered:
        return "acknowledged but never answered";
      case errc::incomplete:
        return "the answer began but did not complete";
    }
    return "unknown blockwire failure " + std::to_string(code);
  }
};

}  // namespace detail

inline const std::error_category& category() noexcept {
  static const detail::category_impl c;
  return c;
}

inline std::error_code make_error_code(errc e) noexcept {
  return {static_cast<int>(e), category()};
}

}  // namespace blockwire

namespace std {
template <>
struct is_error_code_enum<blockwire::errc> : true_type {};
}  // namespace std

namespace blockwire {

// What the calls throw: failure(errc::failed, "what was called") and the
// other constructors of std::system_error.
class failure : public std::system_error {
 public:
  using std::system_error::system_error;
};

using bytes = std::vector<std::byte>;

// One registration or request as the server got it. Answer it with the
// peer id, block number and type it came with (Server::reply does).
struct Message {
  uint32_t peer_id = 0;
  uint32_t block_no = 0;
  char type = 0;  // 'R' registration or 'Q' request
  bytes data;
};

// Picks the manual Server constructor.
struct manual_t {
  explicit manual_t() = default;
};
inline constexpr manual_t manual{};

namespace detail {

inline void throw_if(const std::error_code& ec, const char* what) {
  if (ec) throw failure(static_cast<errc>(ec.value()), what);
}

// A size the C calls can carry, or failed.
inline bool fits(size_t size, std::error_code& ec) noexcept {
  if (size <= UINT32_MAX) return true;
  ec = make_error_code(errc::failed);
  return false;
}

// What the C calls take for `size` bytes at `data`: never null, since an
// empty message may come with no address.
inline const uint8_t* c_bytes(const void* data, size_t size) noexcept {
  static const uint8_t none = 0;
  return size && data ? static_cast<const uint8_t*>(data) : &none;
}

inline bytes to_bytes(const uint8_t* data, size_t size) {
  if (!data || size == 0) return {};
  const auto* p = reinterpret_cast<const std::byte*>(data);
  return bytes(p, p + size);
}

// A record for the client calls; whatever the library put in it is released
// with FreeMem_DK, also when the call failed or the copy throws.
class net_result {
 public:
  net_result() = default;
  net_result(const net_result&) = delete;
  net_result& operator=(const net_result&) = delete;
  ~net_result() {
    if (rec_.Data) FreeMem_DK(rec_.Data);
  }
  TNetResult** slot() noexcept {
    ptr_ = &rec_;
    return &ptr_;
  }
  int32_t status() const noexcept { return rec_.Status; }
  const uint8_t* data() const noexcept { return rec_.Data; }
  uint32_t size() const noexcept { return rec_.Data ? rec_.Size : 0; }

 private:
  // Status -1 stays when the library could not run the call at all.
  TNetResult rec_{nullptr, 0, BLOCKWIRE_E_FAILED};
  TNetResult* ptr_ = nullptr;
};

// One line on stderr: the only place left to tell of a failure on the
// Server's threads or in on_message.
inline void report(const char* what, const Message& m, const char* why) noexcept {
  std::fprintf(stderr, "blockwire::Server: %s (peer %u, block %u, type %c): %s\n", what,
               static_cast<unsigned>(m.peer_id), static_cast<unsigned>(m.block_no),
               m.type ? m.type : '?', why);
}

// Between the library's delivery thread and a handler-mode Server's workers.
class inbox {
 public:
  // False once closed: the message is dropped.
  bool push(Message&& m) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (closed_) return false;
      q_.push_back(std::move(m));
    }
    cv_.notify_one();
    return true;
  }
  // The next message; nothing once closed and empty, so that what came
  // before the close is still handled.
  std::optional<Message> pop() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    Message m = std::move(q_.front());
    q_.pop_front();
    return m;
  }
  void close() {
    {
      std::lock_guard<std::mutex> g(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Message> q_;
  bool closed_ = false;
};

struct server_core;

// An answer goes out only with answer_gate held shared and its Server's core
// open, so that one from host code a close left behind never goes out after
// that close, also while the library's server is still open (see
// close_later) or when a later Server of this process runs.
inline std::shared_mutex answer_gate;
inline const server_core* open_core = nullptr;  // under answer_gate

// The core whose on_message this thread runs, if any: the library's delivery
// thread inside the callback of a manual Server.
inline thread_local server_core* delivering = nullptr;

// A manual Server's close that waits, on a thread of its own, for the
// library's server to close (close_later); a new side of the process waits
// for it (await_late_close).
struct late_close {
  std::mutex m;
  std::condition_variable cv;
  bool pending = false;
  std::chrono::milliseconds bound{0};  // how long a new side waits for it
};
inline late_close closing_late;

// The running Server's core, for the callback, which gets no context.
inline std::atomic<server_core*> active_server{nullptr};

// Waits for the late close of the last Server, up to that Server's close
// wait; throws when it has not ended by then. Never waits on the library's
// delivery thread, which that close waits for.
inline void await_late_close(const char* who) {
  std::unique_lock<std::mutex> g(closing_late.m);
  if (!closing_late.pending) return;
  if (!delivering &&
      closing_late.cv.wait_for(g, closing_late.bound, [] { return !closing_late.pending; }))
    return;
  throw failure(errc::failed, std::string(who) +
                                  ": the last Server's on_message still runs; the library's "
                                  "server closes once it returns");
}

// What a Server shares with its threads. Each of them holds it too, so that
// a thread the close leaves behind (a handler that outlived the close's
// wait, or the one that destroys its own Server) finds it alive until it
// ends; so does the thread of a late close.
struct server_core {
  inbox box;  // handler mode
  std::function<void(server_core&, Message&&)> body;
  const char* body_name = "handler";  // what the host's code is called in reports
  // Manual mode: body runs inside the library's callback, on its delivery
  // thread, and the Server has no threads.
  bool in_callback = false;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ids;
  std::atomic<std::chrono::milliseconds::rep> close_wait_ms{0};  // set by the Server

  // Per thread, under m: the message its host code works on, and whether it
  // ended. In manual mode one, for the library's delivery thread.
  struct worker {
    std::optional<Message> at;  // without its data
    bool ended = false;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<worker> workers;
  bool stopping = false;  // under m; manual mode: on_message gets nothing more

  // Set by the close, under answer_gate, before the library's server closes.
  std::atomic<bool> closed{false};

  bool on_own_thread() const noexcept {
    if (delivering == this) return true;
    const std::thread::id me = std::this_thread::get_id();
    for (const std::thread::id& id : ids)
      if (id == me) return true;
    return false;
  }
  // A handler-mode worker.
  void run(size_t i) {
    // Once closed, a thread left behind takes nothing more from the inbox.
    while (!closed.load(std::memory_order_acquire)) {
      std::optional<Message> m = box.pop();
      if (!m) break;
      mark(i, &*m);
      call_body(std::move(*m));
      mark(i, nullptr);
    }
    {
      std::lock_guard<std::mutex> g(this->m);
      workers[i].ended = true;
    }
    cv.notify_all();
  }
  // Manual mode, inside the library's callback: on_message sees the
  // messages one at a time, in the order they came, and may answer at once.
  int32_t hand_over(Message&& msg) noexcept {
    {
      std::lock_guard<std::mutex> g(m);
      if (stopping) return -1;
      workers[0].at.emplace(Message{msg.peer_id, msg.block_no, msg.type, {}});
    }
    delivering = this;
    call_body(std::move(msg));
    delivering = nullptr;
    bool waited_for;
    {
      std::lock_guard<std::mutex> g(m);
      workers[0].at.reset();
      waited_for = stopping;
    }
    if (waited_for) cv.notify_all();
    return 0;
  }
  // The ids of msg stay readable after body took its data.
  void call_body(Message&& msg) noexcept {
    try {
      body(*this, std::move(msg));
    } catch (const std::exception& e) {
      report(threw(), msg, e.what());
    } catch (...) {
      report(threw(), msg, "not a std::exception");
    }
  }
  const char* threw() const noexcept { return in_callback ? "on_message threw" : "handler threw"; }
  void mark(size_t i, const Message* msg) noexcept {
    std::lock_guard<std::mutex> g(m);
    if (msg)
      workers[i].at.emplace(Message{msg->peer_id, msg->block_no, msg->type, {}});
    else
      workers[i].at.reset();
  }
  void outlived(const Message& at, std::chrono::milliseconds wait) const noexcept {
    char why[96];
    std::snprintf(why, sizeof why,
                  "still running after %lld ms; its thread is left to end by itself",
                  static_cast<long long>(wait.count()));
    char what[48];
    std::snprintf(what, sizeof what, "%s outlived the close", body_name);
    report(what, at, why);
  }
  // No answer of this core goes out any more.
  void seal() noexcept {
    std::unique_lock<std::shared_mutex> sends(answer_gate);
    closed.store(true, std::memory_order_release);
    if (open_core == this) open_core = nullptr;
  }

  // Stops taking messages and closes the library's server, on whatever
  // thread asks, one of this core's own included. The host's code gets
  // close_wait to finish what it is in (and, in handler mode, what is
  // queued); code still running then is left behind with a line on stderr,
  // and the asking thread is never waited for. Returns CloseNetServerM's
  // result, or 1 when a late close took it over.
  static int32_t shut(const std::shared_ptr<server_core>& self) noexcept {
    return self->in_callback ? self->shut_manual(self) : self->shut_workers();
  }

  int32_t shut_workers() noexcept {
    box.close();
    const std::thread::id me = std::this_thread::get_id();
    const std::chrono::milliseconds wait(close_wait_ms.load());
    {
      std::unique_lock<std::mutex> g(m);
      cv.wait_for(g, wait, [&] {
        for (size_t i = 0; i < workers.size(); ++i)
          if (ids[i] != me && !workers[i].ended) return false;
        return true;
      });
      for (size_t i = 0; i < threads.size(); ++i) {
        if (ids[i] != me && workers[i].ended) continue;  // joined below
        if (ids[i] != me && workers[i].at) outlived(*workers[i].at, wait);
        threads[i].detach();
      }
      seal();
    }
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
    return close_library();
  }

  int32_t shut_manual(const std::shared_ptr<server_core>& self) noexcept {
    const bool inside = delivering == this;
    const std::chrono::milliseconds wait(close_wait_ms.load());
    bool left_behind = false;
    {
      std::unique_lock<std::mutex> g(m);
      stopping = true;
      if (!inside) {
        cv.wait_for(g, wait, [this] { return !workers[0].at; });
        left_behind = workers[0].at.has_value();
        if (left_behind) outlived(*workers[0].at, wait);
      }
      seal();
    }
    if (inside || left_behind) return close_later(self, wait);
    return close_library();
  }

  // The library's close waits for its delivery thread, which is in
  // on_message (the one asking, or one the close left behind), and refuses
  // to be asked from there: a thread of the Server's closes it once
  // on_message has returned. Until then the process's next side waits for
  // it, up to this close's wait.
  static int32_t close_later(std::shared_ptr<server_core> self,
                             std::chrono::milliseconds wait) noexcept {
    {
      std::lock_guard<std::mutex> g(closing_late.m);
      closing_late.pending = true;
      closing_late.bound = wait;
    }
    try {
      std::thread([c = std::move(self)] {
        if (CloseNetServerM() != 1)
          std::fputs("blockwire::Server: CloseNetServerM failed after on_message returned\n",
                     stderr);
        end_late_close();
      }).detach();
      return 1;
    } catch (...) {
      std::fputs("blockwire::Server: no thread to close the library's server on; it stays open\n",
                 stderr);
      end_late_close();
      return -1;
    }
  }
  static void end_late_close() noexcept {
    {
      std::lock_guard<std::mutex> g(closing_late.m);
      active_server.store(nullptr, std::memory_order_release);
      closing_late.pending = false;
    }
    closing_late.cv.notify_all();
  }

  static int32_t close_library() noexcept {
    const int32_t r = CloseNetServerM();
    // The library's close waited for a callback in progress: none comes any
    // more.
    active_server.store(nullptr, std::memory_order_release);
    return r;
  }

  // Ends the threads of a server that never started.
  void stop() noexcept {
    box.close();
    for (std::thread& t : threads) t.join();
  }
};

inline int32_t BLOCKWIRE_CALL deliver(const uint8_t* data, uint32_t size, uint32_t peer_id,
                                      uint32_t block_no, uint32_t type) noexcept {
  server_core* core = active_server.load(std::memory_order_acquire);
  if (!core) return -1;
  try {
    Message m{peer_id & 0xffffu, block_no & 0xffffu, static_cast<char>(type & 0xffu),
              to_bytes(data, size)};
    if (core->in_callback) return core->hand_over(std::move(m));
    return core->box.push(std::move(m)) ? 0 : -1;
  } catch (...) {
    // Out of memory: the message goes unanswered and its client learns of it
    // from the library's time-out.
    return -1;
  }
}

// SendFromServer, while `core` takes answers (any open Server's, when null).
inline bool send_answer(const server_core* core, const Message& m, const void* data, size_t size,
                        std::error_code& ec) noexcept {
  ec.clear();
  if (!fits(size, ec)) return false;
  std::shared_lock<std::shared_mutex> g(answer_gate);
  if (open_core && (!core || core == open_core) &&
      SendFromServer(c_bytes(data, size), static_cast<uint32_t>(size), m.peer_id, m.block_no,
                     static_cast<uint8_t>(m.type)) == 1)
    return true;
  ec = make_error_code(errc::failed);
  return false;
}

// A file's size, -1 when it cannot be read.
inline long file_size(const char* path) noexcept {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return -1;
  const long n = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
  std::fclose(f);
  return n;
}

// Clients of this process that register or are registered: the process's
// side, which a Server's failed start then names.
inline std::atomic<int> client_sides{0};

}  // namespace detail

class Server {
 public:
  using handler_type = std::function<bytes(const Message&)>;
  using on_message_type = std::function<void(Message)>;
  // What became of one of the handler's answers: ec clear when the library
  // took it, errc::failed when it refused it for good.
  using answered_type =
      std::function<void(const Message&, const bytes& answer, const std::error_code& ec)>;

  // How long a close waits for the host's code unless set_close_wait says
  // otherwise.
  static constexpr std::chrono::milliseconds kDefaultCloseWait{5000};

  // Answers every registration and request with handler's result, called on
  // one of `threads` workers of this Server (several messages at once when
  // threads > 1). A handler that throws gets its message answered with no
  // bytes, so that the client is not kept waiting, and a line on stderr;
  // a protocol that must tell errors apart says so in the bytes it returns.
  // `answered`, when given, runs on the same worker once each answer went
  // out or was given up, and tells of a refused answer in place of the line
  // on stderr: a host that logs its exchanges logs their outcome there.
  // A single worker is a thread of the Server's too: the close may leave a
  // handler behind, which it could not on the library's own thread.
  explicit Server(handler_type handler, unsigned threads = 4, answered_type answered = nullptr) {
    if (!handler) throw std::invalid_argument("blockwire::Server: no handler");
    if (threads == 0) throw std::invalid_argument("blockwire::Server: no threads");
    start(
        [h = std::move(handler), done = std::move(answered)](detail::server_core& core,
                                                             Message&& m) {
          bytes answer;
          try {
            answer = h(m);
          } catch (const std::exception& e) {
            detail::report("handler threw, answered with no bytes", m, e.what());
          } catch (...) {
            detail::report("handler threw, answered with no bytes", m, "not a std::exception");
          }
          const std::error_code ec = answer_until_taken(core, m, answer.data(), answer.size());
          // Closed while the handler ran (it was left behind, or it closed
          // its own Server): the answer is dropped and the hook not told,
          // since the host may have freed what the hook uses.
          if (ec && core.closed.load(std::memory_order_acquire)) return;
          if (!done) {
            if (ec) detail::report("answer not taken", m, "SendFromServer returned -1");
            return;
          }
          try {
            done(m, answer, ec);
          } catch (const std::exception& e) {
            detail::report("answered threw", m, e.what());
          } catch (...) {
            detail::report("answered threw", m, "not a std::exception");
          }
        },
        "handler", threads, false);
  }

  // Hands every message to on_message on the library's delivery thread, one
  // at a time in the order they came; the host answers each with reply(),
  // from any thread, on_message's own included, at any time until close().
  // A message it never answers keeps its client waiting until the Server
  // closes. While on_message runs, the messages behind it wait in the
  // library.
  Server(on_message_type on_message, manual_t) {
    if (!on_message) throw std::invalid_argument("blockwire::Server: no on_message");
    start([f = std::move(on_message)](detail::server_core&, Message&& m) { f(std::move(m)); },
          "on_message", 0, true);
  }

  // Closes as close() does, also from the host's code (a handler or
  // on_message that destroys its Server): that thread is left to return
  // from the host's code by itself, and its answer is dropped.
  ~Server() { shut(); }
  Server(Server&& o) noexcept = default;
  // Closes this Server first, as the destructor does.
  Server& operator=(Server&& o) noexcept {
    if (this != &o) {
      shut();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool running() const noexcept { return core_ != nullptr; }

  // How long the close waits for the handler's workers to finish what is
  // queued, or for on_message to return; a handler or on_message still
  // running then is left behind with a line on stderr, and its answer is
  // dropped. Taken as at most a year (for ever, in effect).
  void set_close_wait(std::chrono::milliseconds wait) noexcept {
    const std::chrono::milliseconds most = std::chrono::hours(24 * 365);
    if (core_)
      core_->close_wait_ms.store(
          std::max(std::chrono::milliseconds(0), std::min(wait, most)).count());
  }

  // Answers m. Fails when the server no longer runs, m was answered already,
  // or the library was busy (then the same answer may be sent again).
  void reply(const Message& m, const void* data, size_t size) {
    std::error_code ec;
    reply(m, data, size, ec);
    detail::throw_if(ec, "SendFromServer");
  }
  void reply(const Message& m, std::string_view data) { reply(m, data.data(), data.size()); }
  bool reply(const Message& m, const void* data, size_t size, std::error_code& ec) noexcept {
    return detail::send_answer(nullptr, m, data, size, ec);
  }
  bool reply(const Message& m, std::string_view data, std::error_code& ec) noexcept {
    return reply(m, data.data(), data.size(), ec);
  }

  // Stops taking messages, lets the handler's workers finish what was
  // queued, or on_message return (replies from elsewhere still go out
  // meanwhile), for up to the close wait, and closes the library's server.
  // A second close does nothing. Fails from the handler or on_message, and
  // the Server goes on: the close would leave that thread behind, which only
  // the destructor does.
  void close() {
    std::error_code ec;
    close(ec);
    detail::throw_if(ec, "CloseNetServerM");
  }
  void close(std::error_code& ec) noexcept {
    ec.clear();
    if (!core_) return;
    if (core_->on_own_thread()) {
      ec = make_error_code(errc::failed);
      return;
    }
    if (!shut()) ec = make_error_code(errc::failed);
  }

 private:
  void start(std::function<void(detail::server_core&, Message&&)> body, const char* name,
             unsigned threads, bool in_callback) {
    auto core = std::make_shared<detail::server_core>();
    core->body = std::move(body);
    core->body_name = name;
    core->in_callback = in_callback;
    core->close_wait_ms.store(kDefaultCloseWait.count());
    core->workers.resize(in_callback ? 1 : threads);
    core->threads.reserve(threads);
    core->ids.reserve(threads);
    detail::await_late_close("blockwire::Server");
    detail::server_core* none = nullptr;
    if (!detail::active_server.compare_exchange_strong(none, core.get()))
      throw failure(errc::failed, "blockwire::Server: a server runs in this process already");
    try {
      for (unsigned i = 0; i < threads; ++i) {
        core->threads.emplace_back([c = core, i] { c->run(i); });
        core->ids.push_back(core->threads.back().get_id());
      }
    } catch (...) {
      core->stop();
      detail::active_server.store(nullptr, std::memory_order_release);
      throw;
    }
    // Held before the start, so that a handler that looks at this Server
    // finds it running, and its answers go out, from the first message on.
    core_ = core;
    {
      std::unique_lock<std::shared_mutex> g(detail::answer_gate);
      detail::open_core = core.get();
    }
    // The library writes LogS.txt once it tries; it refuses a second side of
    // the process before that.
    const long log_before = detail::file_size("LogS.txt");
    if (InitNetServerM(&detail::deliver) != 1) {
      core->seal();
      core->stop();
      core_.reset();
      detail::active_server.store(nullptr, std::memory_order_release);
      if (detail::file_size("LogS.txt") > log_before)
        throw failure(errc::failed,
                      "InitNetServerM: the server did not start (Net.ini, ports; see LogS.txt)");
      if (detail::client_sides.load() > 0)
        throw failure(errc::failed,
                      "InitNetServerM: the server did not start: a Client of this process is "
                      "registered (a process runs one side); nothing was written to LogS.txt");
      throw failure(errc::failed,
                    "InitNetServerM: the server did not start and wrote no LogS.txt: another "
                    "side runs in this process (a client, or a server of the C API), or LogS.txt "
                    "cannot be written here");
    }
  }

  // The close of the destructor and of close(): true when the library's
  // server closed (or none ran).
  bool shut() noexcept {
    if (!core_) return true;
    // Held until the close is done: the host's code may look at this Server
    // while the close waits for it.
    const int32_t r = detail::server_core::shut(core_);
    core_.reset();
    return r == 1;
  }

  // The library refuses an answer now and then while it is busy; such an
  // answer may go again. Bounded, since a refusal for any other reason
  // (the server closing, an answer too large) never ends.
  static std::error_code answer_until_taken(detail::server_core& core, const Message& m,
                                            const std::byte* data, size_t size) noexcept {
    std::error_code ec;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (detail::send_answer(&core, m, data, size, ec)) break;
    }
    return ec;
  }

  std::shared_ptr<detail::server_core> core_;
};

class Client {
 public:
  // Registers at the server Net.ini names; throws failure when the
  // registration fails or the server refuses it.
  explicit Client(std::string_view registration)
      : Client(registration.data(), registration.size()) {}
  Client(const void* registration, size_t size) {
    std::error_code ec;
    if (!detail::fits(size, ec)) throw failure(errc::failed, "WaitInitNetClient: too large");
    detail::await_late_close("WaitInitNetClient");
    // Counted from the call on: a registration holds the side while it runs.
    struct side_count {
      side_count() noexcept { detail::client_sides.fetch_add(1); }
      ~side_count() {
        if (!kept) detail::client_sides.fetch_sub(1);
      }
      bool kept = false;
    } side;
    detail::net_result r;
    WaitInitNetClient(detail::c_bytes(registration, size), static_cast<uint32_t>(size), r.slot());
    if (r.status() < 0) throw failure(static_cast<errc>(r.status()), "WaitInitNetClient");
    // The library's mark comes first: '1' registered, '0' refused (and then
    // it has shut the client down already).
    if (r.size() == 0 || r.data()[0] != '1')
      throw failure(errc::failed, "WaitInitNetClient: the server refused the registration");
    reply_ = detail::to_bytes(r.data() + 1, r.size() - 1);
    side.kept = true;
    open_.store(true);
  }

  ~Client() {
    std::error_code ec;
    close(ec);
  }
  Client(Client&& o) noexcept : open_(o.open_.exchange(false)), reply_(std::move(o.reply_)) {}
  Client& operator=(Client&& o) noexcept {
    if (this != &o) {
      std::error_code ec;
      close(ec);
      open_.store(o.open_.exchange(false));
      reply_ = std::move(o.reply_);
    }
    return *this;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool registered() const noexcept { return open_.load(); }

  // What the server host answered to the registration.
  const bytes& registration_reply() const noexcept { return reply_; }

  // Sends one request and waits for its answer. Several threads may call at
  // once: the library takes them in turn.
  bytes request(std::string_view data) { return request(data.data(), data.size()); }
  bytes request(const void* data, size_t size) {
    std::error_code ec;
    bytes b = request(data, size, ec);
    detail::throw_if(ec, "WaitSendToServer");
    return b;
  }
  bytes request(std::string_view data, std::error_code& ec) {
    return request(data.data(), data.size(), ec);
  }
  // Throws only what memory for the answer may (std::bad_alloc).
  bytes request(const void* data, size_t size, std::error_code& ec) {
    ec.clear();
    if (!open_.load()) {
      // Without this, a Client that closed would ask with the registration
      // of a later one of this process.
      ec = make_error_code(errc::failed);
      return {};
    }
    if (!detail::fits(size, ec)) return {};
    detail::net_result r;
    WaitSendToServer(detail::c_bytes(data, size), static_cast<uint32_t>(size), r.slot());
    if (r.status() < 0) {
      ec = make_error_code(static_cast<errc>(r.status()));
      return {};
    }
    return detail::to_bytes(r.data(), r.size());
  }

  // Unregisters and shuts the client down; fails when the server did not
  // confirm the unregistration (the client is shut down all the same). A
  // second close does nothing.
  void close() {
    std::error_code ec;
    close(ec);
    detail::throw_if(ec, "WaitCloseNetClient");
  }
  void close(std::error_code& ec) noexcept {
    ec.clear();
    if (!open_.exchange(false)) return;
    if (WaitCloseNetClient() != 1) ec = make_error_code(errc::failed);
    detail::client_sides.fetch_sub(1);
  }

 private:
  std::atomic<bool> open_{false};
  bytes reply_;
};

// This process's counters since the library was loaded, and its queues,
// peers and ports now (zero in the fields a library older than this header
// does not have).
inline struct ::blockwire_stats stats() noexcept {
  struct ::blockwire_stats s {};
  ::blockwire_stats(&s, sizeof s);
  return s;
}

// The library's version, as BLOCKWIRE_VERSION computes it.
inline int32_t version() noexcept { return blockwire_version(); }

}  // namespace blockwire

#endif  // BLOCKWIRE_HPP
