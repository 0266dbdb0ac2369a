/* blockwire: reliable request/reply messages over UDP.
 *
 * The whole public interface of the library: seven functions, the record in
 * which a client call returns the server's answer, and the server's callback;
 * besides them, extra functions named blockwire_* (the version, the
 * counters).
 * A process takes one role: the server uses InitNetServerM, SendFromServer and
 * CloseNetServerM (or, taking its messages on threads of its own,
 * blockwire_server_start and blockwire_server_take); a client uses WaitInitNetClient, WaitSendToServer and
 * WaitCloseNetClient. Both release every buffer the library hands out with
 * FreeMem_DK. Settings come from "Net.ini" in the current directory.
 *
 * On 32-bit Windows every function and the callback use stdcall and are
 * exported undecorated; elsewhere the platform's default convention is used. */
#ifndef BLOCKWIRE_H
#define BLOCKWIRE_H

#include <stddef.h>
#include <stdint.h>

/* The version of this header; blockwire_version() gives the library's. */
#define BLOCKWIRE_VERSION_MAJOR 0
#define BLOCKWIRE_VERSION_MINOR 1
#define BLOCKWIRE_VERSION_PATCH 0
/* One number that grows with each release: major * 10000 + minor * 100 +
 * patch. */
#define BLOCKWIRE_VERSION \
  (BLOCKWIRE_VERSION_MAJOR * 10000 + BLOCKWIRE_VERSION_MINOR * 100 + BLOCKWIRE_VERSION_PATCH)

#if defined(_WIN32) && !defined(_WIN64)
#define BLOCKWIRE_CALL __stdcall
#else
#define BLOCKWIRE_CALL
#endif

#if defined(_WIN32)
#if defined(BLOCKWIRE_BUILDING)
#define BLOCKWIRE_API __declspec(dllexport)
#else
#define BLOCKWIRE_API __declspec(dllimport)
#endif
#elif defined(BLOCKWIRE_BUILDING)
#define BLOCKWIRE_API __attribute__((visibility("default")))
#else
#define BLOCKWIRE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The answer of a client exchange. Data is allocated by the library and
 * released by the host with FreeMem_DK (it is null when Size is 0).
 *
 * Status >= 0 is success, and then holds the answer's block key: the
 * client's peer id in the high 16 bits (the id the server gave it; 0 for
 * the registration's own answer, which comes before the client has one) and
 * in the low 16 bits the block number of the request that was answered. Negative
 * values are failure codes: -1 not sent or wait failed, -5 woken without an
 * answer, -10 abandoned with packets unacknowledged, -11 acknowledged but
 * never answered, -12 the answer began but did not complete.
 *
 * Set Status to -1 before a call: a call that cannot run at all (no
 * registration, no record) leaves the record as it was. */
/* The failure codes of TNetResult::Status and of the functions' results. */
#define BLOCKWIRE_E_FAILED (-1)      /* not sent, not running, or the wait failed */
#define BLOCKWIRE_E_NO_ANSWER (-5)   /* woken without an answer */
#define BLOCKWIRE_E_UNACKED (-10)    /* abandoned with packets unacknowledged */
#define BLOCKWIRE_E_UNANSWERED (-11) /* acknowledged but never answered */
#define BLOCKWIRE_E_INCOMPLETE (-12) /* the answer began but did not complete */

typedef struct TNetResult {
  uint8_t* Data;
  uint32_t Size;
  int32_t Status;
} TNetResult;

/* Server callback: message bytes (valid only during the call), their number,
 * the client's peer id and the message's block number (low 16 bits each), and
 * the type: 'R' registration or 'Q' request. It runs on the library's
 * delivery thread with nothing of the library held: it may answer at once
 * with SendFromServer from inside, or hand the message to a thread of its own
 * that answers later. A callback that takes its time holds up the deliveries
 * behind it, nothing else: receipts, re-sends and progress reports go on.
 * The result is not used.
 *
 * A registration comes under a provisional peer id, which is only for its
 * answer; the client's requests come under the id that answer gives it, a
 * different one. Answer each message with the peer id and block number it
 * came with, and key what the host keeps per client on the later id. */
typedef int32_t(BLOCKWIRE_CALL* TServerCallback)(const uint8_t* data, uint32_t size,
                                                 uint32_t peer_id, uint32_t block_no,
                                                 uint32_t type);

BLOCKWIRE_API int32_t BLOCKWIRE_CALL InitNetServerM(TServerCallback callback);
BLOCKWIRE_API int32_t BLOCKWIRE_CALL SendFromServer(const uint8_t* data, uint32_t size,
                                                    uint32_t peer_id, uint32_t block_no,
                                                    uint32_t type);
BLOCKWIRE_API int32_t BLOCKWIRE_CALL CloseNetServerM(void);

/* A server whose host takes its messages on threads of its own, in place of
 * the callback: each thread that calls blockwire_server_take gets the next
 * message, and answers it with SendFromServer as it would one from the
 * callback. The library runs no delivery thread of its own then, so a
 * message reaches the host's thread with one wake-up less. Any number of
 * threads may take at once; each message goes to one of them.
 *
 * blockwire_server_start starts the server as InitNetServerM does (Net.ini,
 * LogS.txt; 1 or -1); CloseNetServerM closes it, and sends away the threads
 * that wait in blockwire_server_take first. */
struct blockwire_message {
  uint8_t* data;     /* the message's bytes, the host's to release with
                        FreeMem_DK; null when size is 0 */
  uint32_t size;
  uint32_t peer_id;  /* as the callback's: answer with these two */
  uint32_t block_no;
  uint32_t type;     /* 'R' registration or 'Q' request */
};

BLOCKWIRE_API int32_t BLOCKWIRE_CALL blockwire_server_start(void);
/* Waits up to timeout_ms for the next message: 1 with *out filled, 0 when
 * none came in time, -1 when no server started by blockwire_server_start
 * runs (or it closes meanwhile), out is null, or the message could not be
 * copied (it stays for the next take). *out is zeroed unless 1. */
BLOCKWIRE_API int32_t BLOCKWIRE_CALL blockwire_server_take(struct blockwire_message* out,
                                                           uint32_t timeout_ms);

/* Registers at the server; result holds the address of a pointer to the
 * host's record. Returns the record's Data (null when there is no answer). */
BLOCKWIRE_API uint8_t* BLOCKWIRE_CALL WaitInitNetClient(const uint8_t* data, uint32_t size,
                                                        TNetResult** result);
BLOCKWIRE_API void BLOCKWIRE_CALL WaitSendToServer(const uint8_t* data, uint32_t size,
                                                   TNetResult** result);
BLOCKWIRE_API int32_t BLOCKWIRE_CALL WaitCloseNetClient(void);
BLOCKWIRE_API int32_t BLOCKWIRE_CALL FreeMem_DK(void* p);

/* The library's version as BLOCKWIRE_VERSION computes it: a host compares it
 * with the header it was built with. */
BLOCKWIRE_API int32_t BLOCKWIRE_CALL blockwire_version(void);

/* The counters of this process's side since the library was loaded; the
 * fields from send_queue on are the state now. All are 64 bits wide, so that
 * the layout is the same on every platform; fields are only ever added at
 * the end. */
struct blockwire_stats {
  uint64_t datagrams_sent;
  uint64_t bytes_sent;
  uint64_t datagrams_received;
  uint64_t bytes_received;
  uint64_t packets_resent; /* packets of a request or reply sent again */
  uint64_t receipts_sent;  /* receipt reports */
  uint64_t receipts_received;
  uint64_t progress_sent; /* progress reports */
  uint64_t progress_received;
  uint64_t sends_timed_out;      /* blocks given up on the send side */
  uint64_t assemblies_timed_out; /* blocks given up under assembly */
  /* Datagrams dropped on arrival, by reason: */
  uint64_t dropped_malformed;    /* too short for their header, too long, or
                                    of a kind this side does not take */
  uint64_t dropped_sender;       /* failed the sender check */
  uint64_t dropped_unknown_peer; /* named no peer this side knows */
  uint64_t dropped_bad_index;    /* a packet index or length that its block
                                    cannot have */
  uint64_t dropped_over_bound;   /* over a memory or peer bound */
  uint64_t send_queue;           /* blocks queued to be sent or acknowledged */
  uint64_t receive_queue;        /* messages and failures waiting for delivery */
  uint64_t assembly_queue;       /* blocks under assembly */
  uint64_t peers;                /* peer records */
  uint64_t first_port;           /* the first local port bound; 0 when not running */
  uint64_t port_count;           /* the local ports bound */
  uint64_t last_port;            /* the last; consecutive from first_port when
                                    port_count = last_port - first_port + 1 */
};

/* Copies at most `size` bytes of the counters into *out (pass sizeof *out:
 * a host built with an older, shorter struct gets its part) and returns the
 * number of bytes copied, or -1 when out is null. */
BLOCKWIRE_API int32_t BLOCKWIRE_CALL blockwire_stats(struct blockwire_stats* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* BLOCKWIRE_H */
