/* A blockwire server that takes its messages on threads of its own, with no
 * callback: four threads wait in blockwire_server_take, and each answers
 * what it takes as server.c does, every registration with "welcome" and
 * each request with the request's own bytes. It reads Net.ini in the
 * current directory and writes LogS.txt there; SIGINT (Ctrl-C) or SIGTERM
 * stops it.
 *
 *   cc -std=c99 -Wall -pthread taking_server.c -o taking_server -lblockwire
 *
 * The library runs no delivery thread for such a server: a message goes
 * from its I/O loop straight to a thread that waits here. */
#define _POSIX_C_SOURCE 200809L
#include <blockwire.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>

enum { kTakers = 4 };

static volatile sig_atomic_t stop_requested;

static void on_signal(int sig) {
  (void)sig;
  stop_requested = 1;
}

/* Takes and answers until the server closes (blockwire_server_take then
 * returns -1). Each message is answered once, with the peer id and block
 * number it came with; its bytes are this thread's until FreeMem_DK. */
static void* take_and_answer(void* unused) {
  static const char welcome[] = "welcome";
  struct blockwire_message m;
  int32_t got, r;
  (void)unused;
  while ((got = blockwire_server_take(&m, 1000)) >= 0) {
    if (got == 0) continue; /* nothing came within the second */
    if (m.type == 'R') {
      /* Under a provisional peer id, used only for this answer. */
      printf("registration from peer %u: %.*s\n", (unsigned)m.peer_id, (int)m.size,
             m.size ? (const char*)m.data : "");
      r = SendFromServer((const uint8_t*)welcome, (uint32_t)(sizeof welcome - 1), m.peer_id,
                         m.block_no, 'R');
    } else {
      printf("request from peer %u: %u bytes\n", (unsigned)m.peer_id, (unsigned)m.size);
      r = SendFromServer(m.data, m.size, m.peer_id, m.block_no, 'Q');
    }
    if (r != 1) fprintf(stderr, "SendFromServer returned %d\n", (int)r);
    FreeMem_DK(m.data);
  }
  return NULL;
}

int main(void) {
  const struct timespec tick = {0, 100 * 1000 * 1000};
  pthread_t takers[kTakers];
  int started = 0, status;

  setvbuf(stdout, NULL, _IOLBF, 0);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  if (blockwire_server_start() != 1) {
    fprintf(stderr, "blockwire_server_start failed: see LogS.txt\n");
    return 1;
  }
  while (started < kTakers && pthread_create(&takers[started], NULL, take_and_answer, NULL) == 0)
    ++started;
  if (started < kTakers) fprintf(stderr, "only %d of %d threads started\n", started, kTakers);
  if (started > 0) printf("serving with %d taking threads; Ctrl-C stops\n", started);
  while (started > 0 && !stop_requested) nanosleep(&tick, NULL);
  /* Sends the threads that wait in blockwire_server_take away first. */
  status = CloseNetServerM() == 1 && started == kTakers ? 0 : 1;
  while (started > 0) pthread_join(takers[--started], NULL);
  printf("closed\n");
  return status;
}
