/* A minimal blockwire client: registers at the server named in Net.ini,
 * sends each command-line argument as one request, prints each reply and
 * unregisters. It reads Net.ini in the current directory and writes
 * LogC.txt there. Exit status 0 when everything succeeded.
 *
 *   cc -std=c99 -Wall client.c -o client -lblockwire
 *   ./client hello "a second request"
 *
 * Every call blocks until its answer or a failure is known; a client makes
 * one call at a time. */
#include <blockwire.h>
#include <stdio.h>
#include <string.h>

static const char* failure_text(int32_t status) {
  switch (status) {
    case BLOCKWIRE_E_FAILED:
      return "not sent, not running, or the wait failed";
    case BLOCKWIRE_E_NO_ANSWER:
      return "woken without an answer";
    case BLOCKWIRE_E_UNACKED:
      return "the server never acknowledged it";
    case BLOCKWIRE_E_UNANSWERED:
      return "acknowledged but never answered";
    case BLOCKWIRE_E_INCOMPLETE:
      return "the answer began but did not complete";
    default:
      return "unknown failure";
  }
}

/* -1 in Status before each call: a call that cannot run at all leaves the
 * record as it was. */
static void clear(TNetResult* r) {
  r->Data = NULL;
  r->Size = 0;
  r->Status = BLOCKWIRE_E_FAILED;
}

int main(int argc, char** argv) {
  static const char name[] = "example client";
  TNetResult result;
  TNetResult* rec = &result;
  int accepted, i, status = 0;

  clear(&result);
  WaitInitNetClient((const uint8_t*)name, (uint32_t)(sizeof name - 1), &rec);
  if (result.Status < 0) {
    /* The client is shut down again; there is nothing to close. */
    fprintf(stderr, "registration failed: %d (%s)\n", (int)result.Status,
            failure_text(result.Status));
    return 1;
  }
  /* Data: '1' registered or '0' refused, then the server's answer. */
  accepted = result.Size >= 1 && result.Data[0] == '1';
  printf("%s: %.*s\n", accepted ? "registered" : "refused",
         result.Size > 1 ? (int)(result.Size - 1) : 0,
         result.Size > 1 ? (const char*)result.Data + 1 : "");
  FreeMem_DK(result.Data);
  if (!accepted) return 1; /* a refused client is shut down as well */

  for (i = 1; i < argc; ++i) {
    clear(&result);
    WaitSendToServer((const uint8_t*)argv[i], (uint32_t)strlen(argv[i]), &rec);
    if (result.Status < 0) {
      /* Still registered: a later request may succeed. */
      fprintf(stderr, "request %d failed: %d (%s)\n", i, (int)result.Status,
              failure_text(result.Status));
      status = 1;
      continue;
    }
    /* Status holds the reply's key: this client's peer id in the high 16
     * bits, the block number in the low 16. */
    printf("reply %d (peer %u): %.*s\n", i, (unsigned)((uint32_t)result.Status >> 16),
           (int)result.Size, result.Size ? (const char*)result.Data : "");
    FreeMem_DK(result.Data);
  }

  /* 1 when the server confirmed; the client is shut down either way. */
  if (WaitCloseNetClient() != 1) {
    fprintf(stderr, "the server did not confirm the unregistration\n");
    status = 1;
  }
  return status;
}
