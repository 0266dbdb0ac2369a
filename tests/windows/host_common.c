/* The modes of the test host. It reports, it does not judge: every call it
 * makes is one line on stdout, a name and key=value words, and the driver
 * (tests/e2e, interop.sh) decides what the lines must say.
 *
 *   [--lib PATH] server DIR [--workers N] [--inside-once] [--answer-twice]
 *                           [--bad-types] [--wide-args] [--hold-requests]
 *     Serves from DIR (its Net.ini, its LogS.txt). The callback copies each
 *     message into a queue and returns (it runs on the library's delivery
 *     thread, which cannot take an answer); N worker threads (4) answer: a
 *     registration with "ok" followed by its data, a request with its bytes
 *     reversed. Reads commands on stdin: "reinit" calls InitNetServerM again,
 *     "quit" (or end of input) answers what is queued, closes the server,
 *     and then tries SendFromServer and CloseNetServerM on the closed one.
 *     The options make it misbehave on purpose: answer once from inside the
 *     callback, answer every message twice, try the types 'A', 'U' and 0
 *     first, or pass the type, peer id and block number with high bits set.
 *     --hold-requests answers registrations only: a request waits for an
 *     answer that never comes, as with a server that dies at work.
 *
 *   [--lib PATH] client DIR TAG STEP...
 *     Runs the steps in order from DIR: "reg" or "reg=TEXT" (WaitInitNetClient),
 *     "req=N" (WaitSendToServer with N bytes of a pattern of its own for this
 *     TAG and size; the answer must be those bytes reversed), "untouched"
 *     (WaitSendToServer that must leave the record as it was), "close"
 *     (WaitCloseNetClient), "pause=MS", "vanish" (end the process at once,
 *     leaving the library running) and "serve" (a server as the server mode
 *     runs it, without options, until "quit" or the end of input, with the
 *     same lines; the process then goes on with its steps). Prints "done"
 *     after the last step.
 *
 * The lines: "start", "reinit", "close", "after-close-send" and
 * "close-again" with r= the call's result; "msg" (type, peer, block, size and
 * the first 32 bytes as data=HEX, "-" for none) for each callback; "answer",
 * "again", "inside" and "badtype" for each SendFromServer; "reg" (the
 * record's status, size and data, ret=same when the result is its Data,
 * null, free= FreeMem_DK's result, ms), "req" (n, status, the id in its high
 * half, size, match, free, ms), "untouched ok=", "close r=", "vanish" and
 * "done" for the client; "lost size=N" when memory for a copy ran out.
 *
 * The exit status is 0 when the program ran its course (what the library
 * did is in the printed lines), 2 on bad usage or when the library or DIR
 * cannot be had. */
#include "host_common.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static HostApi api;

/* Lines of different threads never mix: each is one printf, flushed. */
static void say(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  printf("%s\n", buf);
  fflush(stdout);
}

/* The first `limit` bytes in hex ("-" when there are none): enough to tell
 * messages apart in the driver. `out` holds 2 * limit + 2 characters. */
static const char* hex_of(const uint8_t* p, uint32_t n, uint32_t limit, char* out) {
  static const char digits[] = "0123456789abcdef";
  uint32_t i;
  if (!p || n == 0) return "-";
  for (i = 0; i < n && i < limit; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  out[2 * i] = '\0';
  return out;
}

/* A decimal number up to 2^31 - 1; 1 when `s` is one. */
static int parse_number(const char* s, uint32_t* out) {
  unsigned long long v = 0;
  if (!*s) return 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return 0;
    v = v * 10 + (unsigned)(*s - '0');
    if (v > 0x7fffffffull) return 0;
  }
  *out = (uint32_t)v;
  return 1;
}

static int starts_with(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

/* ---- server ---- */

typedef struct Msg {
  struct Msg* next;
  uint8_t* data; /* NULL for no bytes */
  uint32_t size;
  uint32_t peer;
  uint32_t block;
  uint32_t type;
} Msg;

static struct {
  int workers;
  int inside_once;
  int answer_twice;
  int bad_types;
  int wide_args;
  int hold_requests;
} opt = {4, 0, 0, 0, 0, 0};

/* All under the platform lock. */
static Msg* queue_head;
static Msg* queue_tail;
static int worker_stop;
static int inside_done;
/* Where the closed server is asked to send once more. */
static uint32_t last_peer = 1, last_block = 0;

/* The host's answer to a message: "ok" and the registration's data, or the
 * request's bytes reversed. NULL for no bytes or when out of memory. */
static uint8_t* answer_for(const Msg* m, uint32_t* size) {
  const int reg = m->type == 'R';
  uint8_t* a;
  uint32_t i;
  *size = reg ? m->size + 2 : m->size;
  if (*size == 0) return NULL;
  a = (uint8_t*)malloc(*size);
  if (!a) return NULL;
  if (reg) {
    a[0] = 'o';
    a[1] = 'k';
    if (m->size) memcpy(a + 2, m->data, m->size);
  } else {
    for (i = 0; i < m->size; ++i) a[i] = m->data[m->size - 1 - i];
  }
  return a;
}

static int32_t HOST_CALL on_message(const uint8_t* data, uint32_t size, uint32_t peer,
                                    uint32_t block, uint32_t type) {
  char hex[66];
  Msg* m = (Msg*)calloc(1, sizeof *m);
  int inside = 0;
  say("msg type=%c peer=%u block=%u size=%u data=%s", (char)type, (unsigned)peer, (unsigned)block,
      (unsigned)size, hex_of(data, size, 32, hex));
  if (m && size) m->data = (uint8_t*)malloc(size);
  if (!m || (size && !m->data)) {
    say("lost size=%u", (unsigned)size);
    free(m);
    return 0;
  }
  if (size) memcpy(m->data, data, size);
  m->size = size;
  m->peer = peer;
  m->block = block;
  m->type = type;
  plat_lock();
  if (opt.inside_once && !inside_done) inside = inside_done = 1;
  plat_unlock();
  if (inside) {
    /* The delivery thread holds the receive queue while it calls us. */
    uint32_t n;
    uint8_t* a = answer_for(m, &n);
    const uint32_t t0 = plat_now_ms();
    const int32_t r = api.SendFromServer(a, n, peer, block, type);
    say("inside type=%c peer=%u block=%u r=%d ms=%u", (char)type, (unsigned)peer, (unsigned)block,
        (int)r, (unsigned)(plat_now_ms() - t0));
    free(a);
  }
  plat_lock();
  last_peer = peer;
  last_block = block;
  if (queue_tail)
    queue_tail->next = m;
  else
    queue_head = m;
  queue_tail = m;
  plat_signal();
  plat_unlock();
  return 0;
}

static void answer(const Msg* m) {
  static const uint32_t bad_types[] = {'A', 'U', 0};
  uint32_t peer = m->peer, block = m->block, type = m->type, n, i;
  uint8_t* a;
  int32_t r;
  if (opt.bad_types) {
    for (i = 0; i < 3; ++i) {
      r = api.SendFromServer(m->data, m->size, m->peer, m->block, bad_types[i]);
      say("badtype type=%u peer=%u block=%u r=%d", (unsigned)bad_types[i], (unsigned)m->peer,
          (unsigned)m->block, (int)r);
    }
  }
  a = answer_for(m, &n);
  if (n && !a) {
    say("lost size=%u", (unsigned)n);
    return;
  }
  /* Only the low bits count, so these must reach the same client. */
  if (opt.wide_args) {
    peer += 65536;
    block += 65536;
    type += 256;
  }
  r = api.SendFromServer(a, n, peer, block, type);
  say("answer type=%c peer=%u block=%u size=%u r=%d", (char)m->type, (unsigned)m->peer,
      (unsigned)m->block, (unsigned)n, (int)r);
  if (opt.answer_twice) {
    r = api.SendFromServer(a, n, peer, block, type);
    say("again type=%c peer=%u block=%u r=%d", (char)m->type, (unsigned)m->peer, (unsigned)m->block,
        (int)r);
  }
  free(a);
}

static void server_worker(void* unused) {
  (void)unused;
  for (;;) {
    Msg* m;
    plat_lock();
    /* Bounded waits: the stop flag is looked at at least ten times a second. */
    while (!queue_head && !worker_stop) plat_wait(100);
    m = queue_head;
    if (m) {
      queue_head = m->next;
      if (!queue_head) queue_tail = NULL;
    }
    plat_unlock();
    /* Stopped, and nothing is left to answer. */
    if (!m) return;
    if (opt.hold_requests && m->type == 'Q')
      say("held peer=%u block=%u", (unsigned)m->peer, (unsigned)m->block);
    else
      answer(m);
    free(m->data);
    free(m);
  }
}

static int run_server(void) {
  char line[64];
  uint32_t peer, block;
  const uint8_t byte = 'x';
  int i;
  /* A process may serve more than once (the client's step "serve"). */
  plat_lock();
  worker_stop = 0;
  plat_unlock();
  for (i = 0; i < opt.workers; ++i) {
    if (plat_start_thread(server_worker, NULL) != 0) {
      fprintf(stderr, "cannot start worker thread %d\n", i + 1);
      return 2;
    }
  }
  say("start r=%d", (int)api.InitNetServerM(on_message));
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\r\n")] = '\0';
    if (strcmp(line, "quit") == 0) break;
    if (strcmp(line, "reinit") == 0) say("reinit r=%d", (int)api.InitNetServerM(on_message));
  }
  plat_lock();
  worker_stop = 1;
  plat_signal();
  plat_unlock();
  plat_join_all();
  say("close r=%d", (int)api.CloseNetServerM());
  plat_lock();
  peer = last_peer;
  block = last_block;
  plat_unlock();
  say("after-close-send r=%d", (int)api.SendFromServer(&byte, 1, peer, block, 'Q'));
  say("close-again r=%d", (int)api.CloseNetServerM());
  return 0;
}

static int parse_server_options(int argc, char** argv) {
  int i;
  uint32_t n;
  for (i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--workers") == 0 && i + 1 < argc && parse_number(argv[i + 1], &n) &&
        n >= 1 && n <= HOST_MAX_THREADS) {
      opt.workers = (int)n;
      ++i;
    } else if (strcmp(argv[i], "--hold-requests") == 0) {
      opt.hold_requests = 1;
    } else if (strcmp(argv[i], "--inside-once") == 0) {
      opt.inside_once = 1;
    } else if (strcmp(argv[i], "--answer-twice") == 0) {
      opt.answer_twice = 1;
    } else if (strcmp(argv[i], "--bad-types") == 0) {
      opt.bad_types = 1;
    } else if (strcmp(argv[i], "--wide-args") == 0) {
      opt.wide_args = 1;
    } else {
      fprintf(stderr, "unknown server option %s\n", argv[i]);
      return 0;
    }
  }
  return 1;
}

/* ---- client ---- */

/* Bytes that never repeat with the datagram size, so a packet stored at the
 * wrong place or twice shows; different for every seed. */
static void fill_pattern(uint8_t* p, uint32_t n, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 0x9e3779b9u;
  uint32_t i;
  for (i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p[i] = (uint8_t)(x >> 11);
  }
}

/* A record the library must leave alone is recognisable afterwards. */
static uint8_t sentinel_byte;
static const HostNetResult sentinel = {&sentinel_byte, 1234, 77};
static int is_sentinel(const HostNetResult* r) {
  return r->Data == sentinel.Data && r->Size == sentinel.Size && r->Status == sentinel.Status;
}

static void do_register(const char* text) {
  HostNetResult rec = sentinel;
  HostNetResult* prec = &rec;
  const uint32_t t0 = plat_now_ms();
  uint8_t* got =
      api.WaitInitNetClient((const uint8_t*)text, text ? (uint32_t)strlen(text) : 0, &prec);
  const uint32_t ms = plat_now_ms() - t0;
  /* Only what the library handed out is read and released. */
  const int handed_out = rec.Data && rec.Data != sentinel.Data;
  char hex[130];
  const char* data = handed_out ? hex_of(rec.Data, rec.Size, 64, hex) : "-";
  const char* ret = got == rec.Data ? "same" : "other";
  const int null = rec.Data == NULL;
  const int freed = handed_out ? api.FreeMem_DK(rec.Data) : 0;
  say("reg status=%d size=%u data=%s ret=%s null=%d free=%d ms=%u", (int)rec.Status,
      (unsigned)rec.Size, data, ret, null, freed, (unsigned)ms);
}

static void do_request(uint32_t n, uint32_t tag) {
  /* A status the library never writes, so that a record left alone shows. */
  HostNetResult rec = {NULL, 0, -99};
  HostNetResult* prec = &rec;
  uint8_t* req = n ? (uint8_t*)malloc(n) : NULL;
  uint32_t t0, ms, i;
  int match;
  if (n && !req) {
    say("lost size=%u", (unsigned)n);
    return;
  }
  /* Different for every client and size, so that an answer that reached
   * the wrong client or the wrong request shows. */
  fill_pattern(req, n, tag * 65599u + n);
  t0 = plat_now_ms();
  api.WaitSendToServer(req, n, &prec);
  ms = plat_now_ms() - t0;
  match = rec.Status >= 0 && rec.Size == n && (n == 0 || rec.Data);
  for (i = 0; match && i < n; ++i) match = rec.Data[i] == req[n - 1 - i];
  /* free=0: no buffer was handed out. */
  say("req n=%u status=%d id=%d size=%u match=%d free=%d ms=%u", (unsigned)n, (int)rec.Status,
      rec.Status >= 0 ? (int)(rec.Status >> 16) : -1, (unsigned)rec.Size, match,
      rec.Data ? api.FreeMem_DK(rec.Data) : 0, (unsigned)ms);
  free(req);
}

static int valid_step(const char* s) {
  uint32_t n;
  return strcmp(s, "reg") == 0 || starts_with(s, "reg=") ||
         (starts_with(s, "req=") && parse_number(s + 4, &n)) ||
         (starts_with(s, "pause=") && parse_number(s + 6, &n)) || strcmp(s, "untouched") == 0 ||
         strcmp(s, "close") == 0 || strcmp(s, "vanish") == 0 || strcmp(s, "serve") == 0;
}

static int run_client(uint32_t tag, int n, char** steps) {
  int i;
  uint32_t v = 0;
  for (i = 0; i < n; ++i) {
    const char* s = steps[i];
    if (strcmp(s, "reg") == 0) {
      do_register(NULL);
    } else if (starts_with(s, "reg=")) {
      do_register(s + 4);
    } else if (starts_with(s, "req=")) {
      parse_number(s + 4, &v);
      do_request(v, tag);
    } else if (strcmp(s, "untouched") == 0) {
      HostNetResult rec = sentinel;
      HostNetResult* prec = &rec;
      const uint8_t byte = 1;
      api.WaitSendToServer(&byte, 1, &prec);
      say("untouched ok=%d", is_sentinel(&rec));
    } else if (strcmp(s, "close") == 0) {
      say("close r=%d", (int)api.WaitCloseNetClient());
    } else if (starts_with(s, "pause=")) {
      parse_number(s + 6, &v);
      plat_sleep_ms(v);
    } else if (strcmp(s, "serve") == 0) {
      if (run_server() != 0) return 2;
    } else {
      say("vanish");
      plat_vanish();
    }
  }
  say("done");
  return 0;
}

static int usage(void) {
  fprintf(stderr,
          "usage: [--lib PATH] server DIR [--workers N] [--inside-once] [--answer-twice]\n"
          "                               [--bad-types] [--wide-args] [--hold-requests]\n"
          "       [--lib PATH] client DIR TAG (reg | reg=TEXT | req=N | untouched | close |\n"
          "                                    pause=MS | vanish | serve)...\n");
  return 2;
}

int host_main(int argc, char** argv, const char* default_lib) {
  const char* lib = default_lib;
  int i = 1, server, k;
  uint32_t tag = 0;
  if (argc > 2 && strcmp(argv[1], "--lib") == 0) {
    lib = argv[2];
    i = 3;
  }
  if (argc - i < 2) return usage();
  server = strcmp(argv[i], "server") == 0;
  if (server) {
    if (!parse_server_options(argc - i - 2, argv + i + 2)) return usage();
  } else if (strcmp(argv[i], "client") == 0) {
    if (argc - i < 3 || !parse_number(argv[i + 2], &tag)) return usage();
    for (k = i + 3; k < argc; ++k) {
      if (!valid_step(argv[k])) {
        fprintf(stderr, "unknown client step %s\n", argv[k]);
        return usage();
      }
    }
  } else {
    return usage();
  }
  if (plat_load(lib, &api) != 0) return 2;
  /* Net.ini and the log are looked up in the current directory. */
  if (plat_chdir(argv[i + 1]) != 0) {
    fprintf(stderr, "cannot enter %s\n", argv[i + 1]);
    return 2;
  }
  plat_lock_init();
  if (server) return run_server();
  return run_client(tag, argc - i - 3, argv + i + 3);
}
