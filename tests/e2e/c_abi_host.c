/* A host program in C: loads the library with dlopen by the plain names, as a
 * host application does, and checks that with no role chosen every export
 * whose slot is empty fails and leaves the host's record alone. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "blockwire.h"

typedef int32_t(BLOCKWIRE_CALL* SendFromServerFn)(const uint8_t*, uint32_t, uint32_t, uint32_t,
                                                  uint32_t);
typedef int32_t(BLOCKWIRE_CALL* VoidFn)(void);
typedef void(BLOCKWIRE_CALL* WaitSendFn)(const uint8_t*, uint32_t, TNetResult**);
typedef int32_t(BLOCKWIRE_CALL* FreeFn)(void*);

static int failures = 0, passes = 0;
static void check(int ok, const char* what) {
  if (ok) {
    ++passes;
  } else {
    ++failures;
    fprintf(stderr, "FAILED: %s\n", what);
  }
}

int main(int argc, char** argv) {
  void* lib;
  SendFromServerFn send_from_server;
  VoidFn close_server, close_client;
  WaitSendFn wait_send;
  FreeFn free_mem;
  TNetResult rec;
  TNetResult* prec = &rec;
  uint8_t byte = 7;
  if (argc < 2) return 2;
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  /* POSIX allows this conversion for dlsym results. */
  *(void**)&send_from_server = dlsym(lib, "SendFromServer");
  *(void**)&close_server = dlsym(lib, "CloseNetServerM");
  *(void**)&close_client = dlsym(lib, "WaitCloseNetClient");
  *(void**)&wait_send = dlsym(lib, "WaitSendToServer");
  *(void**)&free_mem = dlsym(lib, "FreeMem_DK");
  check(send_from_server && close_server && close_client && wait_send && free_mem,
        "all exports found by their plain names");
  check(dlsym(lib, "InitNetServerM") != NULL && dlsym(lib, "WaitInitNetClient") != NULL,
        "both start functions found");
  if (failures) return 1;

  check(send_from_server(&byte, 1, 2, 1, 'Q') == -1, "SendFromServer 'Q' with empty slot");
  check(send_from_server(&byte, 1, 2, 1, 'R') == -1, "SendFromServer 'R' with empty slot");
  check(close_server() == -1, "CloseNetServerM with empty slot");
  check(close_client() == -1, "WaitCloseNetClient with empty slot");

  rec.Data = (uint8_t*)&byte;
  rec.Size = 1234;
  rec.Status = 77;
  wait_send(&byte, 1, &prec);
  check(rec.Data == &byte && rec.Size == 1234 && rec.Status == 77,
        "WaitSendToServer with empty slot leaves the record untouched");
  check(free_mem(NULL) == 1, "FreeMem_DK(NULL)");

  dlclose(lib);
  printf("%d passed, %d failed\n", passes, failures);
  return failures ? 1 : 0;
}
