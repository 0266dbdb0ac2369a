/* The test host: a server and a client written as a legacy host writes
 * them, against the seven exported names through function pointers that the
 * host declares itself (stdcall on 32-bit Windows). The same program runs as
 * win_host.exe (LoadLibraryA/GetProcAddress on blockwire.dll, under wine) and
 * as linux_host (dlopen/dlsym on libblockwire.so): the end-to-end tests drive
 * linux_host, and interop.sh meets each build's server with the other
 * build's client. Its command language is in host_common.c.
 *
 * host_common.c holds the modes; win_host.c and linux_host.c give the few
 * OS pieces below (loading, a lock with one condition, threads, time). */
#ifndef BLOCKWIRE_TESTS_WINDOWS_HOST_COMMON_H
#define BLOCKWIRE_TESTS_WINDOWS_HOST_COMMON_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define HOST_CALL __stdcall
#else
#define HOST_CALL
#endif

/* The answer record of a client call: three 32-bit fields. */
typedef struct HostNetResult {
  uint8_t* Data;
  uint32_t Size;
  int32_t Status;
} HostNetResult;

typedef int32_t(HOST_CALL* HostServerCallback)(const uint8_t* data, uint32_t size, uint32_t peer_id,
                                               uint32_t block_no, uint32_t type);
typedef int32_t(HOST_CALL* InitNetServerM_t)(HostServerCallback callback);
typedef int32_t(HOST_CALL* SendFromServer_t)(const uint8_t* data, uint32_t size, uint32_t peer_id,
                                             uint32_t block_no, uint32_t type);
typedef int32_t(HOST_CALL* CloseNetServerM_t)(void);
typedef uint8_t*(HOST_CALL* WaitInitNetClient_t)(const uint8_t* data, uint32_t size,
                                                 HostNetResult** result);
typedef void(HOST_CALL* WaitSendToServer_t)(const uint8_t* data, uint32_t size,
                                            HostNetResult** result);
typedef int32_t(HOST_CALL* WaitCloseNetClient_t)(void);
typedef int32_t(HOST_CALL* FreeMem_DK_t)(void* p);

typedef struct HostApi {
  InitNetServerM_t InitNetServerM;
  SendFromServer_t SendFromServer;
  CloseNetServerM_t CloseNetServerM;
  WaitInitNetClient_t WaitInitNetClient;
  WaitSendToServer_t WaitSendToServer;
  WaitCloseNetClient_t WaitCloseNetClient;
  FreeMem_DK_t FreeMem_DK;
} HostApi;

/* The most threads plat_start_thread runs at once. */
#define HOST_MAX_THREADS 16

/* OS pieces, one implementation per host program. */

/* Loads the library and fills every entry by its plain name; 0 on success,
 * -1 (with a message on stderr) when the library or a name is missing. */
int plat_load(const char* path, HostApi* api);
/* The directory where Net.ini is read and the log written; 0 or -1. */
int plat_chdir(const char* dir);
uint32_t plat_now_ms(void);
void plat_sleep_ms(uint32_t ms);
/* One process-wide lock with one condition. plat_wait is called with the
 * lock held and returns after a signal or after at most `ms`. */
void plat_lock_init(void);
void plat_lock(void);
void plat_unlock(void);
void plat_wait(uint32_t ms);
void plat_signal(void);
/* Runs fn(arg) on a new thread, up to HOST_MAX_THREADS; 0 or -1.
 * plat_join_all waits for every thread started. */
int plat_start_thread(void (*fn)(void*), void* arg);
void plat_join_all(void);
/* Ends the process at once with status 0: no exit handlers, nothing of the
 * library told, as when a host is killed. */
void plat_vanish(void);
/* The program: argv as main gets it; `default_lib` is loaded unless
 * "--lib PATH" comes first. Returns the exit status. */
int host_main(int argc, char** argv, const char* default_lib);

#endif
