/* The plug-in interface between the program (the host) and its native plug-ins.
 *
 * A plug-in is a shared module with one exported C function, <Name>CApiRegisterWithRegistrar,
 * which receives the registrar of that plug-in. Everything else goes through the function table
 * that the registrar carries, so a plug-in links against nothing of the host. Messages are bytes
 * of the standard codec (StandardCodec.h). All calls happen on the host's GUI thread. */
#ifndef NETVANE_HOST_PLUGIN_API_H
#define NETVANE_HOST_PLUGIN_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define NV_PLUGIN_EXPORT __declspec(dllexport)
#else
#define NV_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

#define NV_HOST_API_VERSION 1

typedef struct NvRegistrar NvRegistrar;
typedef struct NvReply NvReply; /* one-shot: answered exactly once through send_reply */

/* Receives one encoded method call. The handler answers through reply, now or later. */
typedef void (*NvMessageHandler)(const uint8_t* message, size_t size, NvReply* reply, void* user_data);
/* Receives the encoded reply envelope of a message sent with send_message. */
typedef void (*NvReplyCallback)(const uint8_t* reply, size_t size, void* user_data);
typedef void (*NvDestroyFn)(void* data);

typedef struct NvHostApi
{
    uint32_t version;
    /* Installs the handler of a channel, replacing (and destroying the user data of) any earlier one.
     * A null handler removes it. destroy_user_data may be null. */
    void (*set_message_handler)(NvRegistrar* registrar, const char* channel, NvMessageHandler handler,
                                void* user_data, NvDestroyFn destroy_user_data);
    /* Sends a message to the handler of a channel. Returns 0 when the channel has no handler, in which
     * case the callback is never called; otherwise 1, and the callback is called once with the reply. */
    int (*send_message)(NvRegistrar* registrar, const char* channel, const uint8_t* message, size_t size,
                        NvReplyCallback callback, void* user_data);
    /* Sends the one reply of a call and releases the reply handle. */
    void (*send_reply)(NvReply* reply, const uint8_t* data, size_t size);
    /* Hands an object to the registrar, which destroys it when the host tears the registrar down. */
    void (*add_plugin)(NvRegistrar* registrar, void* object, NvDestroyFn destroy);
} NvHostApi;

struct NvRegistrar
{
    const NvHostApi* api;
    void* host_data; /* the host's own; plug-ins never touch it */
};

typedef void (*NvRegisterWithRegistrarFn)(NvRegistrar* registrar);

#ifdef __cplusplus
}
#endif

#endif
