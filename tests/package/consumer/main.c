/* Links against an installed blockwire and calls into it: the library's
 * version must be the header's, and a server that was never started cannot
 * be closed, which the library says with -1. */
#include <stdio.h>

#include "blockwire.h"

int main(void) {
  const int32_t v = blockwire_version();
  const int32_t r = CloseNetServerM();
  printf("blockwire_version=%d header=%d CloseNetServerM=%d\n", (int)v, BLOCKWIRE_VERSION, (int)r);
  return v == BLOCKWIRE_VERSION && r == -1 ? 0 : 1;
}
