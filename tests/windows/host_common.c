/* The two modes of the interop hosts.
 *
 *   [--lib PATH] server DIR SECONDS
 *     Starts a server in DIR. The callback only queues a copy of each
 *     message (it runs on the library's delivery thread, which cannot take an
 *     answer); a worker thread answers registrations with "ok" and requests
 *     with their own bytes. Stops after SECONDS, or a few seconds after the
 *     request "quit" (left for its echo and the client's unregistration).
 *
 *   [--lib PATH] client DIR ITEM...
 *     Registers in DIR, then for each ITEM sends a request and checks the
 *     echo byte for byte: a decimal size sends that many pattern bytes,
 *     "quit" sends the text quit (which also ends the server). Unregisters.
 *
 * Both print one line per check and end with "N passed, M failed"; the exit
 * status is 0 only when nothing failed. */
#include "host_common.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static HostApi api;

/* Enough time after "quit" for its echo to be acknowledged and for the
 * client to unregister, which the library answers by itself. */
#define QUIT_LINGER_MS 5000u

static int passed;
static int failed;

static void check(int ok, const char* what, const char* detail) {
  if (ok)
    ++passed;
  else
    ++failed;
  printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", what, detail[0] ? ": " : "", detail);
  fflush(stdout);
}

static int summary(void) {
  printf("%d passed, %d failed\n", passed, failed);
  fflush(stdout);
  return failed == 0 && passed > 0 ? 0 : 1;
}

/* ---- server ---- */

typedef struct Msg {
  struct Msg* next;
  uint8_t* data;
  uint32_t size;
  uint32_t peer;
  uint32_t block;
  uint32_t type;
} Msg;

/* All under the platform lock. */
static Msg* queue_head;
static Msg* queue_tail;
static int worker_stop;
static int quit_seen;
static uint32_t quit_tick;
static unsigned registrations, requests, lost_messages;

static int32_t HOST_CALL on_message(const uint8_t* data, uint32_t size, uint32_t peer_id,
                                    uint32_t block_no, uint32_t type) {
  Msg* m = (Msg*)calloc(1, sizeof *m);
  uint8_t* copy = (uint8_t*)malloc(size ? size : 1);
  plat_lock();
  if (!m || !copy) {
    ++lost_messages;
    plat_unlock();
    free(m);
    free(copy);
    return 0;
  }
  if (size) memcpy(copy, data, size);
  m->data = copy;
  m->size = size;
  m->peer = peer_id;
  m->block = block_no;
  m->type = type;
  if (queue_tail)
    queue_tail->next = m;
  else
    queue_head = m;
  queue_tail = m;
  plat_signal();
  plat_unlock();
  return 0;
}

static void server_worker(void* unused) {
  (void)unused;
  for (;;) {
    plat_lock();
    /* Bounded waits: the stop flag is looked at at least ten times a second. */
    while (!queue_head && !worker_stop) plat_wait(100);
    Msg* m = queue_head;
    if (m) {
      queue_head = m->next;
      if (!queue_head) queue_tail = NULL;
    }
    const int stop = worker_stop;
    plat_unlock();
    if (!m) {
      if (stop) return;
      continue;
    }
    char detail[160];
    int32_t r;
    if ((m->type & 0xff) == 'R') {
      r = api.SendFromServer((const uint8_t*)"ok", 2, m->peer, m->block, 'R');
      snprintf(detail, sizeof detail, "peer %u block %u, %u bytes \"%.*s\"; answer queued: %d",
               (unsigned)m->peer, (unsigned)m->block, (unsigned)m->size,
               (int)(m->size < 40 ? m->size : 40), (const char*)m->data, (int)r);
      check(r == 1, "registration answered", detail);
      plat_lock();
      ++registrations;
      plat_unlock();
    } else {
      const int quit = m->size == 4 && memcmp(m->data, "quit", 4) == 0;
      r = api.SendFromServer(m->data, m->size, m->peer, m->block, 'Q');
      snprintf(detail, sizeof detail, "peer %u block %u, %u bytes%s; echo queued: %d",
               (unsigned)m->peer, (unsigned)m->block, (unsigned)m->size, quit ? " (quit)" : "",
               (int)r);
      check(r == 1, "request echoed", detail);
      plat_lock();
      ++requests;
      if (quit && !quit_seen) {
        quit_seen = 1;
        quit_tick = plat_now_ms();
      }
      plat_unlock();
    }
    free(m->data);
    free(m);
  }
}

static int run_server(const char* dir, uint32_t seconds) {
  if (plat_chdir(dir) != 0) {
    fprintf(stderr, "cannot enter %s\n", dir);
    return 1;
  }
  plat_lock_init();
  if (plat_start_thread(server_worker, NULL) != 0) {
    fprintf(stderr, "cannot start the worker thread\n");
    return 1;
  }
  const int32_t started = api.InitNetServerM(on_message);
  char detail[96];
  snprintf(detail, sizeof detail, "InitNetServerM returned %d", (int)started);
  check(started == 1, "server started", detail);
  if (started == 1) {
    printf("ready\n");
    fflush(stdout);
    const uint32_t t0 = plat_now_ms();
    for (;;) {
      plat_lock();
      const int quit = quit_seen;
      const uint32_t qt = quit_tick;
      plat_unlock();
      const uint32_t now = plat_now_ms();
      if (quit && now - qt >= QUIT_LINGER_MS) break;
      if (now - t0 >= seconds * 1000u) break;
      plat_sleep_ms(50);
    }
  }
  /* Answers still queued go out before the server closes. */
  plat_lock();
  worker_stop = 1;
  plat_signal();
  plat_unlock();
  plat_join();
  const int32_t closed = api.CloseNetServerM();
  snprintf(detail, sizeof detail, "CloseNetServerM returned %d", (int)closed);
  check(started != 1 || closed == 1, "server closed", detail);
  printf("served %u registrations and %u requests\n", registrations, requests);
  check(lost_messages == 0, "no message lost for want of memory", "");
  return summary();
}

/* ---- client ---- */

/* Bytes that never repeat with the datagram size, so a packet stored at the
 * wrong place or twice shows; different for every request size. */
static void fill_pattern(uint8_t* p, uint32_t n, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 0x9e3779b9u;
  for (uint32_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p[i] = (uint8_t)(x >> 11);
  }
}

static int register_client(void) {
  static const char name[] = "interop-client";
  HostNetResult rec = {NULL, 0, -1};
  HostNetResult* prec = &rec;
  const uint32_t t0 = plat_now_ms();
  uint8_t* got = api.WaitInitNetClient((const uint8_t*)name, (uint32_t)(sizeof name - 1), &prec);
  const uint32_t ms = plat_now_ms() - t0;
  char detail[160];
  /* The verdict digit '1', then the server application's answer. */
  const int ok = rec.Status >= 0 && got == rec.Data && rec.Size == 3 && rec.Data &&
                 memcmp(rec.Data, "1ok", 3) == 0;
  snprintf(detail, sizeof detail, "status %d, %u bytes \"%.*s\", %u ms", (int)rec.Status,
           (unsigned)rec.Size, (int)(rec.Data && rec.Size < 40 ? rec.Size : 0),
           rec.Data ? (const char*)rec.Data : "", (unsigned)ms);
  check(ok, "registered", detail);
  if (rec.Data) check(api.FreeMem_DK(rec.Data) == 1, "FreeMem_DK of the registration answer", "");
  return ok;
}

static void exchange(const uint8_t* req, uint32_t size, const char* label) {
  HostNetResult rec = {NULL, 0, -1};
  HostNetResult* prec = &rec;
  const uint32_t t0 = plat_now_ms();
  api.WaitSendToServer(req, size, &prec);
  const uint32_t ms = plat_now_ms() - t0;
  char what[64], detail[200];
  snprintf(what, sizeof what, "echo of %s", label);
  if (rec.Status < 0) {
    snprintf(detail, sizeof detail, "status %d after %u ms", (int)rec.Status, (unsigned)ms);
    check(0, what, detail);
  } else if (rec.Size != size || (size && !rec.Data)) {
    snprintf(detail, sizeof detail, "%u bytes came back for %u", (unsigned)rec.Size,
             (unsigned)size);
    check(0, what, detail);
  } else {
    uint32_t at = 0;
    while (at < size && rec.Data[at] == req[at]) ++at;
    if (at < size) {
      snprintf(detail, sizeof detail, "first difference at byte %u (0x%02x for 0x%02x)",
               (unsigned)at, rec.Data[at], req[at]);
    } else {
      const double mib_s = ms ? 2.0 * size / (1024.0 * 1024.0) / (ms / 1000.0) : 0.0;
      snprintf(detail, sizeof detail, "%u bytes equal, status %d, %u ms, %.2f MiB/s both ways",
               (unsigned)size, (int)rec.Status, (unsigned)ms, mib_s);
    }
    check(at == size, what, detail);
  }
  if (rec.Data) check(api.FreeMem_DK(rec.Data) == 1, "FreeMem_DK of the echo", "");
}

static int parse_size(const char* s, uint32_t* out) {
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

static int run_client(const char* dir, int n, char** items) {
  for (int i = 0; i < n; ++i) {
    uint32_t size;
    if (strcmp(items[i], "quit") != 0 && !parse_size(items[i], &size)) {
      fprintf(stderr, "not a size: %s\n", items[i]);
      return 1;
    }
  }
  if (plat_chdir(dir) != 0) {
    fprintf(stderr, "cannot enter %s\n", dir);
    return 1;
  }
  if (register_client()) {
    for (int i = 0; i < n; ++i) {
      if (strcmp(items[i], "quit") == 0) {
        exchange((const uint8_t*)"quit", 4, "quit");
        continue;
      }
      uint32_t size = 0;
      parse_size(items[i], &size);
      uint8_t* req = (uint8_t*)malloc(size ? size : 1);
      if (!req) {
        check(0, "request buffer", "out of memory");
        continue;
      }
      fill_pattern(req, size, size);
      char label[32];
      snprintf(label, sizeof label, "%u B", (unsigned)size);
      exchange(req, size, label);
      free(req);
    }
  }
  const int32_t closed = api.WaitCloseNetClient();
  char detail[64];
  snprintf(detail, sizeof detail, "WaitCloseNetClient returned %d", (int)closed);
  check(closed == 1, "unregistered", detail);
  return summary();
}

static int usage(void) {
  fprintf(stderr,
          "usage: [--lib PATH] server DIR SECONDS\n"
          "       [--lib PATH] client DIR (SIZE | quit)...\n");
  return 2;
}

int host_main(int argc, char** argv, const char* default_lib) {
  const char* lib = default_lib;
  int i = 1;
  if (argc > 2 && strcmp(argv[1], "--lib") == 0) {
    lib = argv[2];
    i = 3;
  }
  if (argc - i < 3) return usage();
  const char* mode = argv[i];
  const char* dir = argv[i + 1];
  uint32_t seconds = 0;
  if (strcmp(mode, "server") == 0) {
    if (argc - i != 3 || !parse_size(argv[i + 2], &seconds)) return usage();
  } else if (strcmp(mode, "client") != 0) {
    return usage();
  }
  if (plat_load(lib, &api) != 0) return 1;
  if (strcmp(mode, "server") == 0) return run_server(dir, seconds);
  return run_client(dir, argc - i - 2, argv + i + 2);
}
