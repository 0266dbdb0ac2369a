/* win_host: the test host as a Windows program (see host_common.h).
 *
 * It finds the library the way a legacy host does: LoadLibraryA by file name
 * (by default "blockwire.dll", which the loader finds next to the program),
 * GetProcAddress by the plain, undecorated names, and calls through stdcall
 * pointers declared in host_common.h. Nothing of blockwire is linked in. */
#define WIN32_LEAN_AND_MEAN
#include <stdio.h>
#include <windows.h>

#include "host_common.h"

int plat_load(const char* path, HostApi* api) {
  HMODULE dll = LoadLibraryA(path);
  if (!dll) {
    fprintf(stderr, "LoadLibraryA(%s) failed: error %lu\n", path, (unsigned long)GetLastError());
    return -1;
  }
  struct {
    const char* name;
    FARPROC* slot;
  } names[] = {
      {"InitNetServerM", (FARPROC*)&api->InitNetServerM},
      {"SendFromServer", (FARPROC*)&api->SendFromServer},
      {"CloseNetServerM", (FARPROC*)&api->CloseNetServerM},
      {"WaitInitNetClient", (FARPROC*)&api->WaitInitNetClient},
      {"WaitSendToServer", (FARPROC*)&api->WaitSendToServer},
      {"WaitCloseNetClient", (FARPROC*)&api->WaitCloseNetClient},
      {"FreeMem_DK", (FARPROC*)&api->FreeMem_DK},
  };
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    *names[i].slot = GetProcAddress(dll, names[i].name);
    if (!*names[i].slot) {
      fprintf(stderr, "GetProcAddress(%s) failed: error %lu\n", names[i].name,
              (unsigned long)GetLastError());
      return -1;
    }
  }
  return 0;
}

int plat_chdir(const char* dir) { return SetCurrentDirectoryA(dir) ? 0 : -1; }

uint32_t plat_now_ms(void) { return (uint32_t)GetTickCount(); }

void plat_sleep_ms(uint32_t ms) { Sleep(ms); }

static CRITICAL_SECTION lock;
static CONDITION_VARIABLE cond;

void plat_lock_init(void) {
  InitializeCriticalSection(&lock);
  InitializeConditionVariable(&cond);
}
void plat_lock(void) { EnterCriticalSection(&lock); }
void plat_unlock(void) { LeaveCriticalSection(&lock); }
void plat_wait(uint32_t ms) { SleepConditionVariableCS(&cond, &lock, ms); }
void plat_signal(void) { WakeAllConditionVariable(&cond); }

static HANDLE threads[HOST_MAX_THREADS];
static int thread_count;

typedef struct {
  void (*fn)(void*);
  void* arg;
} Start;
static Start starts[HOST_MAX_THREADS];

static DWORD WINAPI trampoline(LPVOID p) {
  Start* s = (Start*)p;
  s->fn(s->arg);
  return 0;
}

int plat_start_thread(void (*fn)(void*), void* arg) {
  if (thread_count == HOST_MAX_THREADS) return -1;
  starts[thread_count].fn = fn;
  starts[thread_count].arg = arg;
  threads[thread_count] = CreateThread(NULL, 0, trampoline, &starts[thread_count], 0, NULL);
  if (!threads[thread_count]) return -1;
  ++thread_count;
  return 0;
}

void plat_join_all(void) {
  while (thread_count > 0) {
    HANDLE t = threads[--thread_count];
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
}

/* ExitProcess would still detach the DLL, which a killed host never does. */
void plat_vanish(void) { TerminateProcess(GetCurrentProcess(), 0); }

int main(int argc, char** argv) { return host_main(argc, argv, "blockwire.dll"); }
