/* kestrin: a small library that passes messages between processes of one
   user on one machine.

   A server starts under a text ID and collects the messages that clients
   started under the same ID send it; the program polls the server, and each
   waiting message is handed to a callback as hex text. Programs load the
   library with dlopen and look the functions up by name, or link it.

   TRANSPORT
   Each server listens on a Unix sequenced-packet socket (SOCK_SEQPACKET) in
   Linux's abstract namespace, named "kestrin/" + the effective uid in decimal
   + "/" + the ID. No file is created, and the name goes away with the
   server. Each client holds one connection to its server; one message is
   one packet: a kind byte (1: a message) followed by the message's bytes.

   WHO MAY TALK
   Only processes of one effective uid talk to each other. A server checks
   the kernel-reported credentials (SO_PEERCRED) of every connection and
   closes those of another uid before reading anything from them; a client
   checks its server's credentials the same way and refuses to start towards
   a server of another uid, so it never hands its messages to a stranger
   that took the name first.

   MESSAGES AND BOUNDS
   A message is a string of at most KESTRIN_MAX_MSG bytes of any value:
   sIpcSendBytesMsg carries zero bytes too, sIpcSendStringMsg sends a text
   up to its NUL. A server closes a connection whose packet is longer (or
   not of this library's kind) without handing any of it on. Each server
   has a reader thread of its own that takes messages off its connections
   as they come, in arrival order per client, and keeps them until the next
   poll: at most KESTRIN_MAX_WAITING messages and KESTRIN_MAX_WAITING_BYTES
   bytes. While either bound is reached the reader takes no more; further
   messages then wait in the kernel's socket buffers, and once those are
   full a client's send fails with KESTRIN_E_FULL. Nothing is dropped inside
   the library: a message that a send accepted (result 0) is handed to the
   callback by a later poll, unless its server is freed first.

   THREADS
   Every function may be called from any thread; a handle may be used by
   several threads at once. A freed or unknown handle gives KESTRIN_E_HANDLE,
   never a crash. Callbacks run on the thread that polls; they must not
   poll or free the server they are called for (KESTRIN_E_BUSY).

   RESULTS
   Functions that report a result return 0 on success and one of the
   positive KESTRIN_E_ codes below on failure. */
#ifndef KESTRIN_H
#define KESTRIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KESTRIN_MAX_ID 80                 /* bytes of an ID, without its NUL */
#define KESTRIN_MAX_MSG 262144            /* bytes of one message, without its NUL */
#define KESTRIN_MAX_WAITING 4096          /* messages a server keeps between polls */
#define KESTRIN_MAX_WAITING_BYTES 33554432 /* their bytes */
#define KESTRIN_MAX_CLIENTS 1024          /* connections a server accepts at once */
#define KESTRIN_SEND_WAIT_MS 20           /* how long a send waits for room */
#define KESTRIN_CONNECT_WAIT_MS 20        /* how long a client's start waits for a busy server */

enum {
  KESTRIN_OK = 0,
  KESTRIN_E_ARG = 1,      /* a required pointer is NULL */
  KESTRIN_E_HANDLE = 2,   /* the handle is unknown or freed */
  KESTRIN_E_STATE = 3,    /* server not started, or started already; client not started */
  KESTRIN_E_ID = 4,       /* ID longer than KESTRIN_MAX_ID */
  KESTRIN_E_INUSE = 5,    /* another server holds the ID */
  KESTRIN_E_NOSERVER = 6, /* no server runs under the ID, or it went away */
  KESTRIN_E_PEER = 7,     /* the server belongs to another uid */
  KESTRIN_E_FULL = 8,     /* the server does not keep up; the message was not sent */
  KESTRIN_E_TOOBIG = 9,   /* message longer than KESTRIN_MAX_MSG */
  KESTRIN_E_SYS = 10,     /* a system call failed (errno tells which) */
  KESTRIN_E_BUSY = 11,    /* called from a callback of the same server */
  KESTRIN_E_NOMEM = 12    /* out of memory */
};

/* The five callbacks of a poll. Every message is handed over as hex text,
   so only the string callback is ever called; the other four may be NULL. */
typedef void (*TCallbackString)(const char* s);
typedef void (*TCallbackInt32)(int32_t x);
typedef void (*TCallbackXY)(int32_t x, int32_t y);
typedef void (*TCallbackInts)(int32_t x1, int32_t x2, int32_t x3, int32_t x4);
typedef void (*TCallbackIntStr)(int32_t i, const char* s);
/* The same with the server handle first. */
typedef void (*TCallbackStringExt)(void* server, const char* s);
typedef void (*TCallbackInt32Ext)(void* server, int32_t x);
typedef void (*TCallbackXYExt)(void* server, int32_t x, int32_t y);
typedef void (*TCallbackIntsExt)(void* server, int32_t x1, int32_t x2, int32_t x3, int32_t x4);
typedef void (*TCallbackIntStrExt)(void* server, int32_t i, const char* s);

/* Server. Create gives a handle (never NULL on success); Start binds the ID
   (an empty ID is a valid name) and starts the reader thread; Free closes
   every connection, drops the messages still waiting and ends the thread. */
int32_t sIpcCreateServer(void** server);
int32_t sIpcStartServer(void* server, const char* id);
int32_t sIpcFreeServer(void* server);

/* Hands every message waiting at the call, oldest first, to onString as
   upper-case hex text, two digits per byte (an empty message gives ""). The
   text is valid during the callback only. reserved1 and reserved2 are kept
   for callers of older versions and have no effect. With onString NULL the
   messages stay waiting. sIpcExecOnMsgExt passes the polled server's
   handle to each call as well, so one callback can serve several servers. */
int32_t sIpcExecOnMsg(void* server, int32_t reserved1, int32_t reserved2, TCallbackString onString,
                      TCallbackInt32 onInt, TCallbackXY onXY, TCallbackInts onInts,
                      TCallbackIntStr onIntStr);
int32_t sIpcExecOnMsgExt(void* server, int32_t reserved1, int32_t reserved2,
                         TCallbackStringExt onString, TCallbackInt32Ext onInt, TCallbackXYExt onXY,
                         TCallbackIntsExt onInts, TCallbackIntStrExt onIntStr);

/* Client. Start connects to the server of the ID and checks it; calling it
   again drops the old connection and connects anew (after the server was
   restarted, for example). Start never blocks longer than
   KESTRIN_CONNECT_WAIT_MS: a server whose backlog of connections stays full
   that long gives KESTRIN_E_FULL. Free closes the connection. */
int32_t sIpcCreateClient(void** client);
int32_t sIpcStartClient(void* client, const char* id);
int32_t sIpcFreeClient(void* client);

/* Sends the NUL-terminated text msg, without its NUL, as one message. Never
   blocks longer than KESTRIN_SEND_WAIT_MS; KESTRIN_E_NOSERVER once the
   server has gone away. */
int32_t sIpcSendStringMsg(void* client, const char* msg);
/* Sends the len bytes at data, zero bytes included, as one message; the
   same results, and KESTRIN_E_ARG for a negative len or a NULL data with a
   len above 0. */
int32_t sIpcSendBytesMsg(void* client, const void* data, int32_t len);

/* 1 while the client is started and its server still holds the connection,
   0 otherwise (also for an unknown handle). */
int32_t sIpcServerRunning(void* client);

/* Writes the library's version text, NUL-terminated and cut to len - 1
   bytes, into buf; nothing when buf is NULL or len is below 1. */
void sIpcLibVersion(char* buf, int32_t len);

#ifdef __cplusplus
}
#endif

#endif
