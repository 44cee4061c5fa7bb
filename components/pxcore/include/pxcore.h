/* pxcore: the proxy core that the tunnel plug-in binds.
 *
 * start_proxy reads the tunnel configuration file, checks the upstream SOCKS5 proxy with its
 * credentials, and starts the relay engine on a thread of its own, which sends each connection, by
 * the configuration's rules, directly or through the upstream.
 *
 * When the file has a "tun" line the engine captures the machine's traffic (Linux: an nftables table
 * that sends TCP and DNS to the engine; fake-IP DNS; IPv6 and other UDP refused; see Capture.h). The
 * capture needs CAP_NET_ADMIN: a process that holds it captures itself, any other runs the engine in
 * "pxcore-engine" beside the library, which holds that one capability. is_running turns 0 when the
 * upstream has stopped answering for a few seconds; the capture then refuses until stop_proxy.
 *
 * Without a "tun" line, or when the loading process sets PXCORE_CAPTURE=off (tests and tools that
 * run outside a network namespace of their own), the engine only listens on a loopback inbound
 * (SOCKS5 CONNECT without authentication, and HTTP CONNECT): 127.0.0.1:17890 unless PXCORE_LISTEN
 * says "<loopback address>:<port>" (port 0 picks a free one; see pxcore_listen_port). The capture
 * opens no such inbound.
 *
 * Every function is safe to call from any thread, in any order, any number of times. The id
 * argument is reserved and ignored: there is one engine per process. */
#ifndef PXCORE_H
#define PXCORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define PXCORE_EXPORT __declspec(dllexport)
#else
#define PXCORE_EXPORT __attribute__((visibility("default")))
#endif

/* What start_proxy returns. */
#define PXCORE_OK 0
#define PXCORE_ERR_CONFIG 1               /* file missing or unreadable, or not a usable configuration */
#define PXCORE_ERR_UPSTREAM_UNREACHABLE 2 /* no SOCKS5 answer from the upstream within 5 seconds */
#define PXCORE_ERR_AUTH_REFUSED 3         /* the upstream refused the user name and password */
#define PXCORE_ERR_ALREADY_RUNNING 4      /* the engine runs already; nothing was changed */
#define PXCORE_ERR_LISTEN 5               /* the inbound address could not be bound (or is not loopback) */
#define PXCORE_ERR_CAPTURE 6              /* the capture could not be set up (no CAP_NET_ADMIN, or refused) */

/* Starts the engine with the configuration file at configPath (UTF-8). Returns PXCORE_OK once it listens. */
PXCORE_EXPORT int32_t start_proxy(int64_t id, const char* configPath);
/* Stops the engine: closes the inbound and every relayed connection. Non-zero when it stopped a running engine. */
PXCORE_EXPORT int32_t stop_proxy(int64_t id);
/* Non-zero while the engine listens. */
PXCORE_EXPORT int32_t is_running(int64_t id);
/* The port the engine listens on, 0 when it does not run. */
PXCORE_EXPORT int32_t pxcore_listen_port(void);

#ifdef __cplusplus
}
#endif

#endif
