#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

namespace {

// TCP states as the kernel numbers them (include/net/tcp_states.h).
constexpr uint8_t kEstablished = 1;
constexpr uint8_t kFinWait1 = 4;
constexpr uint8_t kFinWait2 = 5;
constexpr uint8_t kCloseWait = 8;
constexpr uint8_t kLastAck = 9;
constexpr uint8_t kListen = 10;
constexpr uint8_t kClosing = 11;

// The states of a connection that its process can still hold. A socket that
// is only being set up (a SYN received, not accepted yet) or whose process has
// let it go (TIME_WAIT, or any state with no inode) has no owner to name.
bool is_connection_state(uint8_t state) {
    switch (state) {
    case kEstablished:
    case kFinWait1:
    case kFinWait2:
    case kCloseWait:
    case kLastAck:
    case kClosing:
        return true;
    default:
        return false;
    }
}

// An address and port; an IPv4-mapped IPv6 address is held as the IPv4
// address that it maps, so both forms compare equal.
struct Endpoint {
    int family = AF_UNSPEC;
    unsigned char address[16] = {};
    uint16_t port = 0;
};

size_t address_size(int family) {
    return family == AF_INET ? 4 : 16;
}

bool same(const Endpoint& a, const Endpoint& b) {
    return a.family == b.family && a.port == b.port &&
           std::memcmp(a.address, b.address, address_size(a.family)) == 0;
}

void set_address(int family, const void* bytes, Endpoint* out) {
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const auto* address = static_cast<const unsigned char*>(bytes);
    if (family == AF_INET6 && std::memcmp(address, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        family = AF_INET;
        address += sizeof kMappedPrefix;
    }
    out->family = family;
    std::memcpy(out->address, address, address_size(family));
}

// A numeric IPv4 or IPv6 text and a port.
bool parse_host(const std::string& host, int port, Endpoint* out) {
    if (port <= 0 || port > 65535 || host.find('\0') != std::string::npos)
        return false;
    out->port = static_cast<uint16_t>(port);
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, host.c_str(), bytes) == 1) {
        set_address(AF_INET, bytes, out);
        return true;
    }
    if (::inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
        set_address(AF_INET6, bytes, out);
        return true;
    }
    return false;
}

// One condition of the kernel's filter program: the socket's own (source) or
// peer (destination) address and port are exactly those of the endpoint. The
// program runs the conditions in order; a condition that holds goes on to the
// next one (yes), one that fails jumps past the end (no), which rejects the
// socket. An IPv4 condition also holds for the IPv4-mapped addresses of IPv6
// sockets.
void append_condition(std::vector<unsigned char>& program, uint8_t code, const Endpoint& e,
                      size_t rest) {
    const size_t size =
        sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond) + address_size(e.family);
    inet_diag_bc_op op{};
    op.code = code;
    op.yes = static_cast<unsigned char>(size);
    op.no = static_cast<unsigned short>(rest + 4);
    inet_diag_hostcond condition{};
    condition.family = static_cast<uint8_t>(e.family);
    condition.prefix_len = static_cast<uint8_t>(address_size(e.family) * 8);
    condition.port = e.port;
    const size_t at = program.size();
    program.resize(at + size);
    std::memcpy(program.data() + at, &op, sizeof op);
    std::memcpy(program.data() + at + sizeof op, &condition, sizeof condition);
    std::memcpy(program.data() + at + sizeof op + sizeof condition, e.address,
                address_size(e.family));
}

// The request for the TCP sockets of one family whose own end is local and
// whose peer is remote: the ports narrow the kernel's walk at once, the filter
// program checks both whole endpoints.
std::vector<unsigned char> make_request(int family, const Endpoint& local, const Endpoint& remote,
                                        uint32_t sequence) {
    std::vector<unsigned char> program;
    const size_t whole = 2 * (sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond)) +
                         address_size(local.family) + address_size(remote.family);
    append_condition(program, INET_DIAG_BC_S_COND, local, whole);
    append_condition(program, INET_DIAG_BC_D_COND, remote, whole - program.size());

    inet_diag_req_v2 body{};
    body.sdiag_family = static_cast<uint8_t>(family);
    body.sdiag_protocol = IPPROTO_TCP;
    body.idiag_states = ~(1u << kListen);
    body.id.idiag_sport = htons(local.port);
    body.id.idiag_dport = htons(remote.port);
    body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    nlattr attribute{};
    attribute.nla_type = INET_DIAG_REQ_BYTECODE;
    attribute.nla_len = static_cast<uint16_t>(NLA_HDRLEN + program.size());

    nlmsghdr header{};
    header.nlmsg_len =
        static_cast<uint32_t>(NLMSG_LENGTH(sizeof body) + NLA_ALIGN(attribute.nla_len));
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = sequence;

    std::vector<unsigned char> out(header.nlmsg_len, 0);
    std::memcpy(out.data(), &header, sizeof header);
    std::memcpy(out.data() + NLMSG_HDRLEN, &body, sizeof body);
    const size_t at = NLMSG_LENGTH(sizeof body);
    std::memcpy(out.data() + at, &attribute, sizeof attribute);
    std::memcpy(out.data() + at + NLA_HDRLEN, program.data(), program.size());
    return out;
}

struct Match {
    uint32_t uid = 0;
    uint32_t inode = 0;
    uint8_t state = 0;
};

class Diag_Socket {
public:
    Diag_Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        if (fd_ < 0)
            return;
        // The kernel answers at once; the bound only keeps a broken kernel
        // interface from holding the caller.
        timeval bound{};
        bound.tv_sec = 5;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    }
    ~Diag_Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Diag_Socket(const Diag_Socket&) = delete;
    Diag_Socket& operator=(const Diag_Socket&) = delete;

    // The sockets of the family that match, added to matches (the kernel's
    // answer is checked again here, endpoint by endpoint). False when the
    // kernel could not be asked or refused the request.
    bool find(int family, const Endpoint& local, const Endpoint& remote,
              std::vector<Match>* matches) {
        if (fd_ < 0)
            return false;
        const uint32_t sequence = ++sequence_;
        const std::vector<unsigned char> request = make_request(family, local, remote, sequence);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        ssize_t sent;
        do {
            sent = ::sendto(fd_, request.data(), request.size(), 0,
                            reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        } while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(request.size()))
            return false;

        // Filtered by both endpoints, the answer holds one socket or a few: a
        // handful of reads is plenty.
        std::vector<unsigned char> buffer(64 * 1024);
        for (int reads = 0; reads < 64; ++reads) {
            sockaddr_nl from{};
            iovec part{buffer.data(), buffer.size()};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            const ssize_t got = ::recvmsg(fd_, &message, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0 || (message.msg_flags & MSG_TRUNC) != 0)
                return false;
            if (from.nl_pid != 0)
                continue; // only the kernel's answers count
            unsigned int left = static_cast<unsigned int>(got);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
                 h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_seq != sequence)
                    continue;
                if (h->nlmsg_type == NLMSG_ERROR)
                    return false;
                if (h->nlmsg_type == NLMSG_DONE) {
                    int status = 0;
                    if (h->nlmsg_len >= NLMSG_LENGTH(sizeof status))
                        std::memcpy(&status, NLMSG_DATA(h), sizeof status);
                    return status >= 0;
                }
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                    h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                inet_diag_msg found{};
                std::memcpy(&found, NLMSG_DATA(h), sizeof found);
                Endpoint own, peer;
                set_address(found.idiag_family, found.id.idiag_src, &own);
                set_address(found.idiag_family, found.id.idiag_dst, &peer);
                own.port = ntohs(found.id.idiag_sport);
                peer.port = ntohs(found.id.idiag_dport);
                if (!same(own, local) || !same(peer, remote))
                    continue;
                matches->push_back(Match{found.idiag_uid, found.idiag_inode, found.idiag_state});
            }
        }
        return false;
    }

private:
    int fd_;
    uint32_t sequence_ = 0;
};

} // namespace

bool tcp_socket_owner(const std::string& local_host, int local_port, const std::string& remote_host,
                      int remote_port, uint32_t* uid) {
    Endpoint local, remote;
    if (uid == nullptr || !parse_host(local_host, local_port, &local) ||
        !parse_host(remote_host, remote_port, &remote) || local.family != remote.family)
        return false;
    Diag_Socket diag;
    std::vector<Match> matches;
    if (local.family == AF_INET6) {
        if (!diag.find(AF_INET6, local, remote, &matches))
            return false;
    } else {
        if (!diag.find(AF_INET, local, remote, &matches))
            return false;
        // IPv6 sockets with IPv4-mapped addresses; a kernel without IPv6 has none.
        std::vector<Match> mapped;
        if (diag.find(AF_INET6, local, remote, &mapped))
            matches.insert(matches.end(), mapped.begin(), mapped.end());
    }
    // Two sockets cannot share both endpoints: several matches leave the owner
    // in doubt.
    if (matches.size() != 1)
        return false;
    const Match& m = matches.front();
    // A socket that no process holds has no inode; the kernel names root as
    // its user.
    if (m.inode == 0 || !is_connection_state(m.state))
        return false;
    *uid = m.uid;
    return true;
}

bool is_own_or_root_uid(uint32_t uid) {
    return uid == 0 || uid == static_cast<uint32_t>(::geteuid());
}

} // namespace platform
