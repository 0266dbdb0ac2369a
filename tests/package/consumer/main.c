/* Links against an installed blockwire and calls into it: a server that was
 * never started cannot be closed, which the library says with -1. */
#include <stdio.h>

#include "blockwire.h"

int main(void) {
  const int32_t r = CloseNetServerM();
  printf("CloseNetServerM=%d\n", (int)r);
  return r == -1 ? 0 : 1;
}
