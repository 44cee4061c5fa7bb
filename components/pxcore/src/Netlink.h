#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/netlink.h>

namespace pxcore
{

// Each whole netlink message of a datagram from the kernel: its header (copied, so unaligned data is
// fine) and where the message starts. A length that does not fit ends the walk.
template <typename Handle> void eachNetlinkMessage(const uint8_t* data, size_t size, Handle handle)
{
    size_t at = 0;
    while (at + sizeof(nlmsghdr) <= size) {
        nlmsghdr header;
        std::memcpy(&header, data + at, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - at)
            return;
        handle(header, data + at);
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
}

} // namespace pxcore
