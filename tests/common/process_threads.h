// The threads this process runs now, from /proc (Linux only): what a side
// costs in threads of its own.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace blockwire::testing {

inline size_t ThreadsOfThisProcess() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace blockwire::testing
