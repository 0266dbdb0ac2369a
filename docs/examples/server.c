/* A minimal blockwire server: accepts every registration with "welcome" and
 * answers each request with the request's own bytes. It reads Net.ini in the
 * current directory and writes LogS.txt there; SIGINT (Ctrl-C) or SIGTERM
 * stops it.
 *
 *   cc -std=c99 -Wall -pthread server.c -o server -lblockwire
 *
 * The library calls on_message on its own delivery thread, with its receive
 * queue locked. An answer given from inside the callback could never be
 * queued, so the callback only copies the message and returns; a thread of
 * this program answers it with SendFromServer. */
#define _POSIX_C_SOURCE 200809L
#include <blockwire.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* One message as the callback got it. Its bytes are valid only during the
 * call, so they are copied. */
struct message {
  struct message* next;
  uint32_t peer_id, block_no, type, size;
  uint8_t data[];
};

static pthread_mutex_t inbox_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t inbox_ready = PTHREAD_COND_INITIALIZER;
static struct message *inbox_head, *inbox_tail;
static int inbox_closed;

static volatile sig_atomic_t stop_requested;

static void on_signal(int sig) {
  (void)sig;
  stop_requested = 1;
}

/* The delivery thread: copy, queue, return at once. */
static int32_t BLOCKWIRE_CALL on_message(const uint8_t* data, uint32_t size, uint32_t peer_id,
                                         uint32_t block_no, uint32_t type) {
  struct message* m = malloc(sizeof *m + size);
  if (!m) return -1; /* unanswered: the client learns it from its time-out */
  m->next = NULL;
  m->peer_id = peer_id;
  m->block_no = block_no;
  m->type = type;
  m->size = size;
  if (size) memcpy(m->data, data, size);
  pthread_mutex_lock(&inbox_lock);
  if (inbox_tail)
    inbox_tail->next = m;
  else
    inbox_head = m;
  inbox_tail = m;
  pthread_cond_signal(&inbox_ready);
  pthread_mutex_unlock(&inbox_lock);
  return 0; /* the library does not use the result */
}

/* The next message, or NULL once the inbox is closed. */
static struct message* next_message(void) {
  struct message* m;
  pthread_mutex_lock(&inbox_lock);
  while (!inbox_head && !inbox_closed) pthread_cond_wait(&inbox_ready, &inbox_lock);
  m = inbox_closed ? NULL : inbox_head;
  if (m) {
    inbox_head = m->next;
    if (!inbox_head) inbox_tail = NULL;
  }
  pthread_mutex_unlock(&inbox_lock);
  return m;
}

/* The answering thread. Each message is answered once, with the peer id and
 * block number it came with. */
static void* answer_messages(void* unused) {
  static const char welcome[] = "welcome";
  struct message* m;
  (void)unused;
  while ((m = next_message()) != NULL) {
    int32_t r;
    if (m->type == 'R') {
      /* A registration comes under a provisional peer id, used only for this
       * answer; the client's requests come under the id the answer gives it. */
      printf("registration from peer %u: %.*s\n", (unsigned)m->peer_id, (int)m->size,
             (const char*)m->data);
      r = SendFromServer((const uint8_t*)welcome, (uint32_t)(sizeof welcome - 1), m->peer_id,
                         m->block_no, 'R');
    } else {
      printf("request from peer %u: %u bytes\n", (unsigned)m->peer_id, (unsigned)m->size);
      r = SendFromServer(m->data, m->size, m->peer_id, m->block_no, 'Q');
    }
    if (r != 1) fprintf(stderr, "SendFromServer returned %d\n", (int)r);
    free(m);
  }
  return NULL;
}

int main(void) {
  const struct timespec tick = {0, 100 * 1000 * 1000};
  pthread_t answerer;
  struct message* left;
  int status = 0;

  setvbuf(stdout, NULL, _IOLBF, 0);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  /* Running before the server starts: the first registration may come as
   * soon as InitNetServerM has started the library's threads. */
  if (pthread_create(&answerer, NULL, answer_messages, NULL) != 0) return 1;

  if (InitNetServerM(on_message) != 1) {
    fprintf(stderr, "InitNetServerM failed: see LogS.txt\n");
    status = 1;
  } else {
    struct blockwire_stats st;
    /* The ports really bound: a busy port moves the pool up past it. */
    blockwire_stats(&st, sizeof st);
    printf("serving on ports %u to %u; Ctrl-C stops\n", (unsigned)st.first_port,
           (unsigned)st.last_port);
    while (!stop_requested) nanosleep(&tick, NULL);
    /* Waits for a callback that is running and for SendFromServer calls
     * already inside; no callback comes after it. */
    if (CloseNetServerM() != 1) status = 1;
    printf("closed\n");
  }

  pthread_mutex_lock(&inbox_lock);
  inbox_closed = 1;
  pthread_cond_broadcast(&inbox_ready);
  pthread_mutex_unlock(&inbox_lock);
  pthread_join(answerer, NULL);
  while ((left = inbox_head) != NULL) {
    inbox_head = left->next;
    free(left);
  }
  return status;
}
