/* A host built the other usual way: blockwire.h's declarations (dllimport,
 * stdcall) and the import library at link time. Its references are the
 * decorated stdcall names (_imp__WaitSendToServer@12), which the import
 * library must bind to the DLL's undecorated exports. It runs under wine from
 * the DLL's directory: the version must be the header's, and calls that need
 * a started side fail as they should. */
#include <stdio.h>

#include "blockwire.h"

int main(void) {
  /* Referenced for the link: a host that uses the client calls must link. */
  uint8_t*(BLOCKWIRE_CALL* volatile init)(const uint8_t*, uint32_t, TNetResult**) =
      WaitInitNetClient;
  void(BLOCKWIRE_CALL* volatile ask)(const uint8_t*, uint32_t, TNetResult**) = WaitSendToServer;
  int32_t(BLOCKWIRE_CALL* volatile bye)(void) = WaitCloseNetClient;
  int32_t(BLOCKWIRE_CALL* volatile serve)(TServerCallback) = InitNetServerM;
  int32_t(BLOCKWIRE_CALL* volatile start)(void) = blockwire_server_start;
  const uint8_t byte = 'x';
  struct blockwire_message m = {(uint8_t*)&m, 1, 1, 1, 1};
  const int32_t v = blockwire_version();
  const int32_t close = CloseNetServerM();
  const int32_t send = SendFromServer(&byte, 1, 1, 1, 'Q');
  /* No server: nothing to take, and the record comes back zeroed. */
  const int32_t take = blockwire_server_take(&m, 0);
  const int32_t freed = FreeMem_DK(NULL);
  printf("blockwire_version=%d header=%d CloseNetServerM=%d SendFromServer=%d "
         "blockwire_server_take=%d FreeMem_DK=%d linked=%d\n",
         (int)v, BLOCKWIRE_VERSION, (int)close, (int)send, (int)take, (int)freed,
         init && ask && bye && serve && start);
  return v == BLOCKWIRE_VERSION && close == -1 && send == -1 && take == -1 && m.data == NULL &&
                 m.size == 0
             ? 0
             : 1;
}
