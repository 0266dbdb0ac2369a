/* A minimal blockwire server: accepts every registration with "welcome" and
 * answers each request with the request's own bytes. It reads Net.ini in the
 * current directory and writes LogS.txt there; SIGINT (Ctrl-C) or SIGTERM
 * stops it.
 *
 *   cc -std=c99 -Wall server.c -o server -lblockwire
 *
 * The library calls on_message on its own delivery thread, one message at a
 * time, with nothing of the library held, so the callback answers right
 * there with SendFromServer. The main thread only waits for the signal. */
#define _POSIX_C_SOURCE 200809L
#include <blockwire.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>

static volatile sig_atomic_t stop_requested;

static void on_signal(int sig) {
  (void)sig;
  stop_requested = 1;
}

/* Each message is answered once, with the peer id and block number it came
 * with. Its bytes are valid only during the call; SendFromServer copies what
 * it sends before it returns. */
static int32_t BLOCKWIRE_CALL on_message(const uint8_t* data, uint32_t size, uint32_t peer_id,
                                         uint32_t block_no, uint32_t type) {
  static const char welcome[] = "welcome";
  int32_t r;
  if (type == 'R') {
    /* A registration comes under a provisional peer id, used only for this
     * answer; the client's requests come under the id the answer gives it. */
    printf("registration from peer %u: %.*s\n", (unsigned)peer_id, (int)size,
           size ? (const char*)data : "");
    r = SendFromServer((const uint8_t*)welcome, (uint32_t)(sizeof welcome - 1), peer_id, block_no,
                       'R');
  } else {
    printf("request from peer %u: %u bytes\n", (unsigned)peer_id, (unsigned)size);
    r = SendFromServer(data, size, peer_id, block_no, 'Q');
  }
  if (r != 1) fprintf(stderr, "SendFromServer returned %d\n", (int)r);
  return 0; /* the library does not use the result */
}

int main(void) {
  const struct timespec tick = {0, 100 * 1000 * 1000};
  struct blockwire_stats st;
  int status;

  setvbuf(stdout, NULL, _IOLBF, 0);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  if (InitNetServerM(on_message) != 1) {
    fprintf(stderr, "InitNetServerM failed: see LogS.txt\n");
    return 1;
  }
  /* The ports really bound: a busy port moves the pool up past it. */
  blockwire_stats(&st, sizeof st);
  printf("serving on ports %u to %u; Ctrl-C stops\n", (unsigned)st.first_port,
         (unsigned)st.last_port);
  /* The signal may reach any thread of the process, the library's included:
   * the flag is looked at every tick. */
  while (!stop_requested) nanosleep(&tick, NULL);
  /* Waits for a callback that is running; no callback comes after it. */
  status = CloseNetServerM() == 1 ? 0 : 1;
  printf("closed\n");
  return status;
}
