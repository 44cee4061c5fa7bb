/* pxcore: the proxy core that the tunnel plug-in binds.
 *
 * start_proxy reads the tunnel configuration file, checks the upstream SOCKS5 proxy with its
 * credentials, and starts the relay engine on a thread of its own, which sends each connection, by
 * the configuration's rules, directly or through the upstream.
 *
 * When the file has a "tun" line the engine captures the machine's traffic (Linux: an nftables table
 * that sends TCP, IPv4 and IPv6, and DNS to the engine, with fake-IP DNS; other UDP, IPv4 and IPv6,
 * routed to the TUN device that the line names, which the engine reads; loopback and IPv6 link-local
 * left alone; ICMP refused; what the machine forwards for others is taken the same way; see Capture.h
 * and Tun.h). The capture needs CAP_NET_ADMIN: a process that
 * holds it captures itself, any other runs the engine in "pxcore-engine" beside the library, which
 * holds that one capability. is_running turns 0 when the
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
#define PXCORE_ERR_CAPTURE 6              /* the capture could not be set up (no CAP_NET_ADMIN, refused, or none on Windows yet) */
#define PXCORE_ERR_NAMES 7                /* a process name that is no file name, or too many names */
#define PXCORE_ERR_NOT_LISTED 8           /* no engine runs for listed programs */

/* Starts the engine with the configuration file at configPath (UTF-8). Returns PXCORE_OK once it listens. */
PXCORE_EXPORT int32_t start_proxy(int64_t id, const char* configPath);
/* Stops the engine: closes the inbound and every relayed connection. Non-zero when it stopped a running engine. */
PXCORE_EXPORT int32_t stop_proxy(int64_t id);
/* Non-zero while the engine started by start_proxy listens and its upstream answers. */
PXCORE_EXPORT int32_t is_running(int64_t id);
/* The port the engine listens on, 0 when it does not run. */
PXCORE_EXPORT int32_t pxcore_listen_port(void);

/* Listed programs only (Linux). pxcore_start_listed starts the engine as start_proxy does (the
 * "tun" line naming the TUN device for their UDP, see pxcore_set_listed_udp), but the capture takes only the processes of the listed programs and leaves
 * every other program alone. names: executable file names separated by "," ("firefox,curl"; may be
 * empty). A process counts when it runs as the calling user, in the caller's network namespace,
 * inside the cgroup subtree delegated to the user (systemd's user@UID.service), and its executable's
 * file name or its command name (cut to 15 characters by the kernel) is listed; so do the processes
 * it starts, and processes started later are taken as they start (the kernel's exec and fork events; where
 * those are not to be had, within a fifth of a second). PXCORE_OK once the
 * processes running now are routed. The processes are gathered in a cgroup v2 of ours inside that
 * subtree, moved with the user's own rights, and go back where they were when their name leaves the
 * list, at stop_proxy, when the program ends and as soon as pxcore-engine ends by itself (see
 * pxcore_on_ended); a start puts back what an engine left that was killed with its program. PXCORE_ERR_CAPTURE when the user has no delegated subtree. This needs CAP_NET_ADMIN: in the
 * calling process, or pxcore-engine's file capability. With
 * PXCORE_CAPTURE=off the engine keeps to its loopback inbound and the names are only kept. */
PXCORE_EXPORT int32_t pxcore_start_listed(const char* configPath, const char* names);
/* Replaces the names of the engine started by pxcore_start_listed; PXCORE_OK once placed. */
PXCORE_EXPORT int32_t pxcore_set_listed(const char* names);
/* Switches the UDP of the listed programs (other than DNS, which always goes to the engine): on (non-zero),
 * their datagrams, IPv4 and IPv6, go through the upstream as the whole machine's do, through the TUN device
 * that the file's "tun" line names; off, the start's state, they are refused. Programs not listed are never
 * touched. PXCORE_OK once switched; PXCORE_ERR_CAPTURE when UDP cannot be carried (no "tun" line, or the
 * device could not be made: it stays refused); PXCORE_ERR_NOT_LISTED without that engine. */
PXCORE_EXPORT int32_t pxcore_set_listed_udp(int32_t on);
/* The names that engine routes, sorted and separated by ",", written into buffer (at most size
 * bytes with the final NUL). Returns the length of the whole text; -1 when no such engine runs, or
 * when its upstream stopped answering (their traffic is refused then, until a stop). */
PXCORE_EXPORT int32_t pxcore_listed(char* buffer, int32_t size);
/* Stops the engine only when it was started by pxcore_start_listed; non-zero when it stopped one. */
PXCORE_EXPORT int32_t pxcore_stop_listed(void);

/* Called once, on a thread of the library, as soon as the engine started by start_proxy (listed 0)
 * or pxcore_start_listed (listed 1) ends without being stopped: pxcore-engine was killed or crashed,
 * and with it the capture (traffic goes direct again). By then is_running and pxcore_listed say so,
 * and the listed programs' processes have gone back. The call must return soon and must not call
 * pxcore. pxcore_on_ended adds a callback with its context; pxcore_off_ended removes it, and once it
 * returns that callback is no longer called. */
typedef void (*pxcore_ended_fn)(void* context, int32_t listed);
PXCORE_EXPORT void pxcore_on_ended(pxcore_ended_fn callback, void* context);
PXCORE_EXPORT void pxcore_off_ended(pxcore_ended_fn callback, void* context);
#ifdef __cplusplus
}
#endif

#endif
