/*
 * Talks raw netlink to the kernel to hold marked outgoing packets, hand them to the engine and
 * pass its verdicts back. open() binds a queue on one socket and then installs, through a second,
 * the nftables rule that feeds it. take() drains that queue and parses addresses and ports,
 * socketOf() looks up the sending socket through a third socket opened on demand, and release()
 * sends the verdicts on the socket that take() reads. The packet ids that take() gives are what
 * release() needs to name a packet. Messages are built by the Message class and replies are
 * matched by sequence number.
 */
#include "FirstPackets.h"

#include "Netlink.h"
#include "Privilege.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nf_tables_compat.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netfilter/xt_NFQUEUE.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace pxcore
{

namespace
{

constexpr uint16_t firstQueue = 20054;
// The numbers tried run from 20054 to 20117.
constexpr int queuesTried = 64;
// The longest IPv4 header has 60 bytes and the IPv6 one 40, so with 4 bytes of ports at most 64
// are needed.
constexpr uint32_t copyRange = 128; // the IP header and the ports are all we read
// The kernel drops packets beyond this many waiting, since the queue does not ask it to fail open.
constexpr uint32_t queueLength = 4096;
constexpr int receiveBuffer = 4 << 20;
// Hooks run in ascending priority: connection tracking sits at -200 and destination address
// translation at -100, so -190 falls between the two.
constexpr int holdPriority = -190;

// One netlink message of the netfilter family (or of sock_diag, without the netfilter header), built
// attribute by attribute.
class Message
{
public:
    // The length field stays 0 until into() writes it. The fixed body, from netfilter() or raw(),
    // has to come next, before the first attribute.
    Message(uint16_t type, uint16_t flags, uint32_t sequence)
    {
        nlmsghdr header{};
        header.nlmsg_type = type;
        header.nlmsg_flags = flags;
        header.nlmsg_seq = sequence;
        append(&header, sizeof header);
    }

    // The resource is the queue number for queue messages and the subsystem for the messages that
    // open and close a batch; the kernel reads it in network order.
    Message& netfilter(uint8_t family, uint16_t resource)
    {
        nfgenmsg general{};
        general.nfgen_family = family;
        general.version = NFNETLINK_V0;
        general.res_id = htons(resource);
        append(&general, sizeof general);
        return *this;
    }

    Message& raw(const void* data, size_t size)
    {
        append(data, size);
        return *this;
    }

    // The stated length counts the header and the data but not the padding: the text "hold" with
    // its final zero has 5 bytes, so the length says 9 while the buffer grows by 12.
    Message& put(uint16_t type, const void* data, size_t size)
    {
        nlattr attribute{};
        attribute.nla_len = static_cast<uint16_t>(NLA_HDRLEN + size);
        attribute.nla_type = type;
        append(&attribute, sizeof attribute);
        append(data, size);
        return *this;
    }

    Message& put32(uint16_t type, uint32_t hostOrder)
    {
        const uint32_t value = htonl(hostOrder);
        return put(type, &value, sizeof value);
    }

    // The terminating zero is sent as part of the value.
    Message& text(uint16_t type, const std::string& value) { return put(type, value.c_str(), value.size() + 1); }

    // Opens a nested attribute whose length is unknown until end(). The place is kept as an
    // offset, because a pointer would not survive the buffer growing.
    Message& begin(uint16_t type)
    {
        nests.push_back(bytes.size());
        nlattr attribute{};
        attribute.nla_type = static_cast<uint16_t>(type | NLA_F_NESTED);
        append(&attribute, sizeof attribute);
        return *this;
    }

    // Closes the innermost open begin(), so every begin() needs its own end() and a call without
    // one open is not allowed. The length is the first field of the attribute header, hence the
    // copy to its very start.
    Message& end()
    {
        const size_t at = nests.back();
        nests.pop_back();
        const auto length = static_cast<uint16_t>(bytes.size() - at);
        std::memcpy(bytes.data() + at, &length, sizeof length);
        return *this;
    }

    // The finished message, appended to a buffer of several.
    void into(std::vector<uint8_t>& buffer)
    {
        // Only now is the total known; it goes into the first field of the netlink header. Nests
        // must be closed by then. The total is a multiple of 4, so the next message in the buffer
        // starts aligned as well.
        const auto length = static_cast<uint32_t>(bytes.size());
        std::memcpy(bytes.data(), &length, sizeof length);
        buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    }

private:
    // Each piece is padded with zero bytes to a multiple of 4, which keeps the start of every
    // header and attribute aligned as netlink demands.
    void append(const void* data, size_t size)
    {
        const auto* from = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), from, from + size);
        bytes.resize(NLMSG_ALIGN(bytes.size()));
    }

    std::vector<uint8_t> bytes;
    std::vector<size_t> nests;
};

// The subsystem goes in the high byte and the message in the low one: subsystem 3 with message 2
// gives 0x0302.
uint16_t netfilterType(uint8_t subsystem, uint8_t message)
{
    return static_cast<uint16_t>(subsystem << 8 | message);
}

// The error number that an acknowledgement carries (0: none).
int errorOf(const nlmsghdr& header, const uint8_t* message)
{
    if (header.nlmsg_type != NLMSG_ERROR || header.nlmsg_len < NLMSG_HDRLEN + sizeof(nlmsgerr))
        return 0;
    nlmsgerr error;
    std::memcpy(&error, message + NLMSG_HDRLEN, sizeof error);
    // The kernel sends error numbers negated: -1 becomes 1, which is EPERM.
    return -error.error;
}

// The whole buffer leaves as one datagram, which lets an nftables batch arrive in one piece. A
// port id of 0 addresses the kernel.
bool sendAll(int socket, const std::vector<uint8_t>& buffer)
{
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(socket, buffer.data(), buffer.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(buffer.size());
}

// Receives from a netlink socket until `wanted`, shown every message, says the reply it waits for has
// come (at the end of the datagram that brought it): 0 then, else the receive's error (EIO at the end).
template <typename Wanted> int receiveUntil(int socket, std::vector<uint8_t>& buffer, Wanted wanted)
{
    while (true) {
        // The sockets used here carry a receive timeout of one second, so a missing reply ends the
        // wait with EAGAIN. The limit applies to each receive, not to the whole wait.
        const ssize_t got = recv(socket, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got < 0 ? errno : EIO;
        bool done = false;
        eachNetlinkMessage(
            buffer.data(), static_cast<size_t>(got), [&](const nlmsghdr& header, const uint8_t* message) {
                // The call stands before the "or" so that it also runs for the messages after the
                // awaited one; the other way round they would be skipped.
                done = wanted(header, message) || done;
            });
        if (done)
            return 0;
    }
}

// Waits for the kernel's acknowledgement of message `last` (each message asked for one): 0, or the
// first error it reported.
int acknowledged(int socket, uint32_t last)
{
    std::vector<uint8_t> buffer(8192);
    int failed = 0;
    const int received = receiveUntil(socket, buffer, [&](const nlmsghdr& header, const uint8_t* message) {
        // Success comes as this type too, with error 0, so other types are not acknowledgements
        // and are passed over.
        if (header.nlmsg_type != NLMSG_ERROR)
            return false;
        failed = failed ? failed : errorOf(header, message);
        // An error ends the wait at once, whichever message it belongs to; a success counts only
        // for the last message.
        return failed != 0 || header.nlmsg_seq == last;
    });
    return received ? received : failed;
}

int netlinkSocket(int protocol)
{
    const int made = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (made < 0)
        return -1;
    // Without a limit, a reply that never came would block the calling thread for good.
    timeval limit{1, 0};
    setsockopt(made, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The port id is left at 0, so the kernel picks a free one; this process opens several netlink
    // sockets.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(made, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        close(made);
        return -1;
    }
    return made;
}

// Binds the queue to `number`: 0, or why not (EPERM: another program has it).
int bindQueue(int socket, uint16_t number)
{
    std::vector<uint8_t> buffer;
    const nfqnl_msg_config_cmd bindCommand{NFQNL_CFG_CMD_BIND, 0, 0};
    Message(netfilterType(NFNL_SUBSYS_QUEUE, NFQNL_MSG_CONFIG), NLM_F_REQUEST | NLM_F_ACK, 1)
        .netfilter(AF_UNSPEC, number)
        .put(NFQA_CFG_CMD, &bindCommand, sizeof bindCommand)
        .into(buffer);
    if (!sendAll(socket, buffer))
        return errno;
    if (const int failed = acknowledged(socket, 1))
        return failed;
    buffer.clear();
    // Sent only after the bind succeeded, since it configures a queue that this socket must own.
    // It makes the kernel copy the first bytes of each packet, which parsePayload() needs.
    nfqnl_msg_config_params params{htonl(copyRange), NFQNL_COPY_PACKET};
    Message(netfilterType(NFNL_SUBSYS_QUEUE, NFQNL_MSG_CONFIG), NLM_F_REQUEST | NLM_F_ACK, 2)
        .netfilter(AF_UNSPEC, number)
        .put(NFQA_CFG_PARAMS, &params, sizeof params)
        .put32(NFQA_CFG_QUEUE_MAXLEN, queueLength)
        .into(buffer);
    if (!sendAll(socket, buffer))
        return errno;
    return acknowledged(socket, 2);
}

// The table that queues what carries the held mark: one chain on the output hook, after connection
// tracking and the capture's marking chain and before its routing and address translation, and one rule.
// nftables' own queue statement is not built into every kernel; the older queue target, through
// nftables' compatibility layer, is where nftables is.
int installTable(int socket, uint16_t number)
{
    // The number is bound by one socket at a time in a network namespace, so the table names of
    // two engines do not clash.
    const std::string tableName = "netvane_first_packets_" + std::to_string(number);
    std::vector<uint8_t> buffer;
    uint32_t sequence = 0;
    // nftables takes changes only between a batch's begin and end, and applies all of them or
    // none, so a failure leaves no half-built table.
    Message(NFNL_MSG_BATCH_BEGIN, NLM_F_REQUEST, ++sequence).netfilter(AF_UNSPEC, NFNL_SUBSYS_NFTABLES).into(buffer);
    // Table, chain and rule go in this order because each refers to the one before by name. The
    // owner flag ties the table to this socket, which therefore has to stay open while packets are
    // to be held.
    Message(netfilterType(NFNL_SUBSYS_NFTABLES, NFT_MSG_NEWTABLE), NLM_F_REQUEST | NLM_F_CREATE | NLM_F_ACK, ++sequence)
        .netfilter(NFPROTO_INET, 0)
        .text(NFTA_TABLE_NAME, tableName)
        .put32(NFTA_TABLE_FLAGS, NFT_TABLE_F_OWNER)
        .into(buffer);
    // The negative priority travels as its 32-bit two's complement: -190 is sent as 0xffffff42.
    // The accept policy lets packets that the rule does not match pass untouched.
    Message(netfilterType(NFNL_SUBSYS_NFTABLES, NFT_MSG_NEWCHAIN), NLM_F_REQUEST | NLM_F_CREATE | NLM_F_ACK, ++sequence)
        .netfilter(NFPROTO_INET, 0)
        .text(NFTA_CHAIN_TABLE, tableName)
        .text(NFTA_CHAIN_NAME, "hold")
        .begin(NFTA_CHAIN_HOOK)
        .put32(NFTA_HOOK_HOOKNUM, NF_INET_LOCAL_OUT)
        .put32(NFTA_HOOK_PRIORITY, static_cast<uint32_t>(holdPriority))
        .end()
        .put32(NFTA_CHAIN_POLICY, NF_ACCEPT)
        .text(NFTA_CHAIN_TYPE, "filter")
        .into(buffer);
    const uint32_t mark = FirstPackets::heldMark; // meta mark is compared in host order
    xt_NFQ_info_v3 target{};
    target.queuenum = number;
    target.queues_total = 1;
    // Lets packets through when no one has the queue bound, instead of dropping them.
    target.flags = NFQ_FLAG_BYPASS;
    uint8_t info[8]{}; // the target's size, aligned as the compatibility layer expects
    // The target's three 16-bit fields take 6 bytes; the 2 bytes after them stay zero.
    static_assert(sizeof target <= sizeof info);
    std::memcpy(info, &target, sizeof target);
    // The expressions run in order: "meta" loads the packet's mark into register 1, "cmp" leaves
    // the rule unless it equals heldMark, and "target" queues the packet. Revision 3 must match
    // the layout of xt_NFQ_info_v3.
    Message(netfilterType(NFNL_SUBSYS_NFTABLES, NFT_MSG_NEWRULE),
            NLM_F_REQUEST | NLM_F_CREATE | NLM_F_APPEND | NLM_F_ACK,
            ++sequence)
        .netfilter(NFPROTO_INET, 0)
        .text(NFTA_RULE_TABLE, tableName)
        .text(NFTA_RULE_CHAIN, "hold")
        .begin(NFTA_RULE_EXPRESSIONS)
        .begin(NFTA_LIST_ELEM)
        .text(NFTA_EXPR_NAME, "meta")
        .begin(NFTA_EXPR_DATA)
        .put32(NFTA_META_KEY, NFT_META_MARK)
        .put32(NFTA_META_DREG, NFT_REG_1)
        .end()
        .end()
        .begin(NFTA_LIST_ELEM)
        .text(NFTA_EXPR_NAME, "cmp")
        .begin(NFTA_EXPR_DATA)
        .put32(NFTA_CMP_SREG, NFT_REG_1)
        .put32(NFTA_CMP_OP, NFT_CMP_EQ)
        .begin(NFTA_CMP_DATA)
        .put(NFTA_DATA_VALUE, &mark, sizeof mark)
        .end()
        .end()
        .end()
        .begin(NFTA_LIST_ELEM)
        .text(NFTA_EXPR_NAME, "target")
        .begin(NFTA_EXPR_DATA)
        .text(NFTA_TARGET_NAME, "NFQUEUE")
        .put32(NFTA_TARGET_REV, 3)
        .put(NFTA_TARGET_INFO, info, sizeof info)
        .end()
        .end()
        .end()
        .into(buffer);
    // The sequence numbers are 1 for the begin, 2 for the table, 3 for the chain, 4 for the rule
    // and 5 for the end. The end asks for no acknowledgement, so the wait is for 4.
    const uint32_t last = sequence;
    Message(NFNL_MSG_BATCH_END, NLM_F_REQUEST, ++sequence).netfilter(AF_UNSPEC, NFNL_SUBSYS_NFTABLES).into(buffer);
    if (!sendAll(socket, buffer))
        return errno;
    return acknowledged(socket, last);
}

// An attribute of a netfilter message from the kernel.
std::optional<std::pair<const uint8_t*, size_t>> attribute(const nlmsghdr& header, const uint8_t* base, uint16_t wanted)
{
    // Searches the top level only. The result points into the caller's receive buffer and is valid
    // until that buffer is filled again.
    const size_t start = NLMSG_HDRLEN + sizeof(nfgenmsg);
    if (header.nlmsg_len < start)
        return std::nullopt;
    size_t at = NLMSG_ALIGN(start);
    while (at + NLA_HDRLEN <= header.nlmsg_len) {
        nlattr found;
        std::memcpy(&found, base + at, sizeof found);
        // A length below the header's own would keep the loop from moving on properly, and one
        // past the message would lead to reading outside it.
        if (found.nla_len < NLA_HDRLEN || at + found.nla_len > header.nlmsg_len)
            return std::nullopt;
        // The mask takes off the flag bits that share the type field.
        if ((found.nla_type & NLA_TYPE_MASK) == wanted)
            return std::make_pair(base + at + NLA_HDRLEN, size_t(found.nla_len - NLA_HDRLEN));
        // The stated length leaves out the padding: after a length of 9 the next attribute starts
        // 12 bytes on.
        at += NLA_ALIGN(found.nla_len);
    }
    return std::nullopt;
}

// The addresses and ports of an IPv4 or IPv6 packet of TCP or UDP (a packet sent by this machine: no
// IPv6 extension headers before them).
void parsePayload(const uint8_t* data, size_t size, FirstPackets::Packet& packet)
{
    size_t transport = 0;
    if (size >= 20 && data[0] >> 4 == 4) {
        // The low four bits count words of 4 bytes: 5 means a header of 20 bytes, 15 one of 60
        // with options.
        transport = static_cast<size_t>(data[0] & 0x0f) * 4;
        packet.family = AF_INET;
        packet.protocol = data[9];
        std::memcpy(packet.source.data(), data + 12, 4);
        std::memcpy(packet.destination.data(), data + 16, 4);
        // These 13 bits are the fragment offset. Only the first fragment, at offset 0, carries the
        // ports; in a later one the same bytes are plain data.
        const bool fragment = ((data[6] & 0x1f) | data[7]) != 0;
        if (fragment)
            packet.protocol = 0;
    } else if (size >= 40 && data[0] >> 4 == 6) {
        transport = 40;
        packet.family = AF_INET6;
        packet.protocol = data[6];
        std::memcpy(packet.source.data(), data + 8, 16);
        std::memcpy(packet.destination.data(), data + 24, 16);
    }
    // A transport offset below 20 covers both a packet of neither IP version, where it is still 0,
    // and an impossible IPv4 header length. The 4 bytes required beyond it are the two ports.
    if ((packet.protocol != IPPROTO_TCP && packet.protocol != IPPROTO_UDP) || transport < 20 || size < transport + 4) {
        packet.protocol = 0;
        return;
    }
    // Ports are sent high byte first: 0x01 and 0xbb make 443.
    packet.sourcePort = static_cast<uint16_t>(data[transport] << 8 | data[transport + 1]);
    packet.destinationPort = static_cast<uint16_t>(data[transport + 2] << 8 | data[transport + 3]);
}

} // namespace

FirstPackets::FirstPackets(int packets, int table, uint16_t number) : packets(packets), table(table), number(number) {}

FirstPackets::~FirstPackets()
{
    // The table first: then nothing is queued any more when the queue goes (its packets with it).
    for (const int descriptor : {table, packets, diag})
        if (descriptor >= 0)
            close(descriptor);
}

// The text in why doubles as the sign of failure, so the caller must pass it empty.
std::unique_ptr<FirstPackets> FirstPackets::open(std::string& why)
{
    int queueSocket = -1;
    int tableSocket = -1;
    uint16_t number = 0;
    PrivilegedThread::run([&] {
        queueSocket = netlinkSocket(NETLINK_NETFILTER);
        tableSocket = netlinkSocket(NETLINK_NETFILTER);
        if (queueSocket < 0 || tableSocket < 0) {
            why = std::string("no netfilter socket: ") + std::strerror(errno);
            return;
        }
        // Beyond the system's limit, so that a burst of new flows waits rather than being dropped.
        setsockopt(queueSocket, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer);
        int failed = 0;
        // A number that another program holds moves the search on: with 20054 and 20055 taken,
        // 20056 is bound. Any other error ends it, as another number would not help, and if all
        // are taken the last error remains.
        for (int tried = 0; tried < queuesTried; ++tried) {
            number = static_cast<uint16_t>(firstQueue + tried);
            failed = bindQueue(queueSocket, number);
            if (failed != EPERM && failed != EBUSY)
                break;
        }
        if (failed != 0) {
            why = std::string("no packet queue: ") + std::strerror(failed);
            return;
        }
        // The queue is bound before the rule exists, so the first matching packet already finds
        // its reader. The table has its own socket because packets may arrive on the queue's from
        // here on, and acknowledged() would throw them away.
        failed = installTable(tableSocket, number);
        if (failed != 0)
            why = std::string("nftables refused the packet queue's table: ") + std::strerror(failed);
    });
    if (!why.empty()) {
        // Closing the sockets also gives back a queue that was already bound.
        for (const int descriptor : {queueSocket, tableSocket})
            if (descriptor >= 0)
                close(descriptor);
        return nullptr;
    }
    return std::unique_ptr<FirstPackets>(new FirstPackets(queueSocket, tableSocket, number));
}

std::vector<FirstPackets::Packet> FirstPackets::take()
{
    std::vector<Packet> taken;
    std::vector<uint8_t> buffer(65536);
    while (true) {
        // Never blocks: the loop ends when the queue is empty, or on another error, and what was
        // collected so far is returned.
        const ssize_t got = recv(packets, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == ENOBUFS)
            continue; // the kernel dropped some for lack of room: TCP sends its SYN again, as after a loss
        if (got <= 0)
            return taken;
        eachNetlinkMessage(
            buffer.data(), static_cast<size_t>(got), [&](const nlmsghdr& header, const uint8_t* message) {
                if (header.nlmsg_type != netfilterType(NFNL_SUBSYS_QUEUE, NFQNL_MSG_PACKET))
                    return;
                const auto head = attribute(header, message, NFQA_PACKET_HDR);
                // Without this header there is no id, and so nothing that release() could name.
                if (!head || head->second < sizeof(nfqnl_msg_packet_hdr))
                    return;
                nfqnl_msg_packet_hdr packetHeader;
                std::memcpy(&packetHeader, head->first, sizeof packetHeader);
                Packet packet;
                packet.id = ntohl(packetHeader.packet_id);
                // A packet that cannot be parsed is still returned, with protocol 0, because it
                // stays held until its id gets a verdict.
                if (const auto payload = attribute(header, message, NFQA_PAYLOAD))
                    parsePayload(payload->first, payload->second, packet);
                taken.push_back(packet);
            });
    }
}

void FirstPackets::release(const std::vector<Release>& releases)
{
    std::vector<uint8_t> buffer;
    for (const Release& release : releases) {
        // What counts is whether a mark is present, not its value: a mark of 0 lets the packet go
        // on with its mark cleared, while no mark drops it.
        const nfqnl_msg_verdict_hdr verdict{htonl(release.mark ? NF_ACCEPT : NF_DROP), htonl(release.id)};
        // No acknowledgement is asked for, as it would arrive on the socket that take() reads.
        Message message(netfilterType(NFNL_SUBSYS_QUEUE, NFQNL_MSG_VERDICT), NLM_F_REQUEST, 0);
        message.netfilter(AF_UNSPEC, number).put(NFQA_VERDICT_HDR, &verdict, sizeof verdict);
        if (release.mark)
            message.put32(NFQA_MARK, *release.mark);
        message.into(buffer);
    }
    if (buffer.empty())
        return;
    // A packet that is never released waits in the kernel until the queue closes.
    PrivilegedThread::run([&] { sendAll(packets, buffer); });
}

std::optional<uint64_t> FirstPackets::socketOf(const Packet& packet)
{
    // Kept open for later look-ups. If it cannot be opened, the answer is 0 and the next call
    // tries again.
    if (diag < 0) {
        diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (diag < 0)
            return 0;
        timeval limit{1, 0};
        setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<uint8_t>(packet.family);
    request.sdiag_protocol = static_cast<uint8_t>(packet.protocol);
    // Every TCP state is accepted, and the cookies below say that no particular socket instance is
    // meant.
    request.idiag_states = ~0u;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The socket's own end goes first; the kernel looks a UDP socket up with the two ends the other way
    // round, as an arriving datagram names them.
    const bool udp = packet.protocol == IPPROTO_UDP;
    // For a packet from port 5000 to port 53, TCP is asked with source 5000 and destination 53,
    // UDP with source 53 and destination 5000.
    const auto& first = udp ? packet.destination : packet.source;
    const auto& second = udp ? packet.source : packet.destination;
    request.id.idiag_sport = htons(udp ? packet.destinationPort : packet.sourcePort);
    request.id.idiag_dport = htons(udp ? packet.sourcePort : packet.destinationPort);
    const size_t length = packet.family == AF_INET ? 4 : 16;
    std::memcpy(request.id.idiag_src, first.data(), length);
    std::memcpy(request.id.idiag_dst, second.data(), length);
    std::vector<uint8_t> buffer;
    const uint32_t sequence = ++asked;
    // Without the dump flag this asks for the one socket that fits, so the reply is either that
    // socket or an error.
    Message(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, sequence).raw(&request, sizeof request).into(buffer);
    if (!sendAll(diag, buffer))
        return 0;
    std::vector<uint8_t> answer(8192);
    // An answer to an earlier question that timed out is passed over.
    std::optional<uint64_t> inode = 0;
    const int received = receiveUntil(diag, answer, [&](const nlmsghdr& header, const uint8_t* message) {
        if (header.nlmsg_seq != sequence)
            return false;
        // Only ENOENT proves that the socket is gone; after any other error the answer stays 0,
        // meaning unknown.
        if (header.nlmsg_type == NLMSG_ERROR && errorOf(header, message) == ENOENT)
            inode = std::nullopt;
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && header.nlmsg_len >= NLMSG_HDRLEN + sizeof(inet_diag_msg)) {
            inet_diag_msg found;
            std::memcpy(&found, message + NLMSG_HDRLEN, sizeof found);
            inode = found.idiag_inode;
        }
        return true;
    });
    // A timeout must not look like a closed socket: markFor() lets the packet go on when there is
    // no socket, but drops it on 0 so that it is sent again and asked about anew.
    return received ? std::optional<uint64_t>(0) : inode;
}

} // namespace pxcore
