/* linux_host: the test host on Linux (see host_common.h), loading
 * libblockwire.so with dlopen and taking the seven names with dlsym, as
 * win_host does with the DLL. One more mode serves interop.sh's busy-port
 * check:
 *
 *   hold PORT SECONDS   binds a plain UDP socket to 127.0.0.1:PORT, prints
 *                       "held", and keeps it for SECONDS (or until killed).
 *
 * Built by tests/e2e/CMakeLists.txt into the top of the Linux build, next
 * to libblockwire.so. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "host_common.h"

/* The handle is neither stored nor closed after success, so the library stays loaded and the
   pointers in `api` remain valid until the process ends. */
int plat_load(const char* path, HostApi* api) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen(%s) failed: %s\n", path, dlerror());
    return -1;
  }
  /* Viewing each typed function pointer as a void* slot lets one loop fill entries of different
     signatures. */
  struct {
    const char* name;
    void** slot;
  } names[] = {
      {"InitNetServerM", (void**)&api->InitNetServerM},
      {"SendFromServer", (void**)&api->SendFromServer},
      {"CloseNetServerM", (void**)&api->CloseNetServerM},
      {"WaitInitNetClient", (void**)&api->WaitInitNetClient},
      {"WaitSendToServer", (void**)&api->WaitSendToServer},
      {"WaitCloseNetClient", (void**)&api->WaitCloseNetClient},
      {"FreeMem_DK", (void**)&api->FreeMem_DK},
  };
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    *names[i].slot = dlsym(lib, names[i].name);
    if (!*names[i].slot) {
      fprintf(stderr, "dlsym(%s) failed: %s\n", names[i].name, dlerror());
      return -1;
    }
  }
  return 0;
}

int plat_chdir(const char* dir) { return chdir(dir); }

uint32_t plat_now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  /* Widened to 64 bits before multiplying; the result wraps after about 49 days, but unsigned
     differences across one wrap still come out right. */
  return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

void plat_sleep_ms(uint32_t ms) {
  struct timespec ts = {(time_t)(ms / 1000u), (long)(ms % 1000u) * 1000000L};
  nanosleep(&ts, NULL);
}

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
/* Has no static initializer because its clock is chosen at run time, so plat_lock_init must run
   before the first wait or signal; host_main calls it before any worker starts. */
static pthread_cond_t cond;

void plat_lock_init(void) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  /* plat_wait builds its deadline from this same clock; with the default realtime clock the two
     would not be comparable. */
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(&cond, &a);
  pthread_condattr_destroy(&a);
}
void plat_lock(void) { pthread_mutex_lock(&lock); }
void plat_unlock(void) { pthread_mutex_unlock(&lock); }
/* pthread_cond_timedwait takes an absolute deadline, with nanoseconds below one second. At 7.95 s,
   a wait of 100 ms gives 1050000000 ns, which carries to 8 s and 50000000 ns. Wakeups can be
   spurious, so callers recheck their condition in a loop. */
void plat_wait(uint32_t ms) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += (time_t)(ms / 1000u);
  ts.tv_nsec += (long)(ms % 1000u) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  pthread_cond_timedwait(&cond, &lock, &ts);
}
/* Wakes every waiter, since the stop flag concerns all workers and not just one. */
void plat_signal(void) { pthread_cond_broadcast(&cond); }

static pthread_t threads[HOST_MAX_THREADS];
static int thread_count;

typedef struct {
  void (*fn)(void*);
  void* arg;
} Start;
/* Static, so a thread's argument outlives the plat_start_thread call that filled it. */
static Start starts[HOST_MAX_THREADS];

static void* trampoline(void* p) {
  Start* s = (Start*)p;
  s->fn(s->arg);
  return NULL;
}

int plat_start_thread(void (*fn)(void*), void* arg) {
  if (thread_count == HOST_MAX_THREADS) return -1;
  starts[thread_count].fn = fn;
  starts[thread_count].arg = arg;
  if (pthread_create(&threads[thread_count], NULL, trampoline, &starts[thread_count]) != 0)
    return -1;
  /* Counted only after success, so a failed start leaves its slot free and plat_join_all never
     joins it. */
  ++thread_count;
  return 0;
}

void plat_join_all(void) {
  while (thread_count > 0) pthread_join(threads[--thread_count], NULL);
}

void plat_vanish(void) { _exit(0); }

static int hold_port(const char* port_text, const char* seconds_text) {
  const int port = atoi(port_text);
  const int seconds = atoi(seconds_text);
  /* atoi gives 0 for text without a leading number, which is rejected here too. */
  if (port <= 0 || port > 65535 || seconds <= 0) {
    fprintf(stderr, "usage: hold PORT SECONDS\n");
    return 2;
  }
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || bind(s, (struct sockaddr*)&a, sizeof a) != 0) {
    perror("bind");
    return 1;
  }
  printf("held\n");
  /* Without the flush, a piped reader would not see the line until the sleep is over. */
  fflush(stdout);
  sleep((unsigned)seconds);
  close(s);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "hold") == 0) return hold_port(argv[2], argv[3]);
  return host_main(argc, argv, "libblockwire.so");
}
