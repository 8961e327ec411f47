#include "platform/socket_owner.h"

#include "platform/state_root.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace platform {

namespace {

// The state column's value of a socket in TIME_WAIT (include/net/tcp_states.h).
constexpr unsigned kTimeWait = 6;

struct Endpoint {
    in6_addr address{};
    unsigned port = 0;
};

bool same(const Endpoint& a, const Endpoint& b) {
    return a.port == b.port && std::memcmp(&a.address, &b.address, sizeof a.address) == 0;
}

// A numeric IPv4 or IPv6 text, IPv4 as its IPv4-mapped form.
bool parse_host(const std::string& host, int port, Endpoint* out) {
    if (port <= 0 || port > 65535)
        return false;
    out->port = static_cast<unsigned>(port);
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        out->address = in6_addr{};
        out->address.s6_addr[10] = 0xFF;
        out->address.s6_addr[11] = 0xFF;
        std::memcpy(&out->address.s6_addr[12], &v4.s_addr, 4);
        return true;
    }
    return ::inet_pton(AF_INET6, host.c_str(), &out->address) == 1;
}

bool hex_word(const std::string& text, size_t at, uint32_t* out) {
    if (at + 8 > text.size())
        return false;
    char* end = nullptr;
    const std::string word = text.substr(at, 8);
    *out = static_cast<uint32_t>(std::strtoul(word.c_str(), &end, 16));
    return end == word.c_str() + 8;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6): each group of eight
// digits is one 32-bit word of the address as the kernel holds it in memory.
bool parse_table_endpoint(const std::string& text, Endpoint* out) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || (colon != 8 && colon != 32))
        return false;
    uint32_t words[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < colon / 8; ++i)
        if (!hex_word(text, i * 8, &words[i]))
            return false;
    out->address = in6_addr{};
    if (colon == 8) {
        out->address.s6_addr[10] = 0xFF;
        out->address.s6_addr[11] = 0xFF;
        std::memcpy(&out->address.s6_addr[12], &words[0], 4);
    } else {
        std::memcpy(&out->address, words, sizeof words);
    }
    char* end = nullptr;
    const std::string port = text.substr(colon + 1);
    out->port = static_cast<unsigned>(std::strtoul(port.c_str(), &end, 16));
    return !port.empty() && *end == '\0';
}

// Searches one table; true when the socket was found (live, with its owner).
bool find_in_table(const std::string& path, const Endpoint& local, const Endpoint& remote,
                   uint32_t* uid) {
    std::string table;
    if (!read_whole_file(path, &table))
        return false;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line); // the column names
    while (std::getline(lines, line)) {
        // sl local rem st tx:rx tr:when retrnsmt uid ...
        std::istringstream fields(line);
        std::string slot, own, peer, state, queues, timer, retransmits, owner;
        if (!(fields >> slot >> own >> peer >> state >> queues >> timer >> retransmits >> owner))
            continue;
        Endpoint a, b;
        if (!parse_table_endpoint(own, &a) || !parse_table_endpoint(peer, &b) || !same(a, local) ||
            !same(b, remote))
            continue;
        if (std::strtoul(state.c_str(), nullptr, 16) == kTimeWait)
            continue;
        char* end = nullptr;
        const unsigned long value = std::strtoul(owner.c_str(), &end, 10);
        if (owner.empty() || *end != '\0')
            continue;
        *uid = static_cast<uint32_t>(value);
        return true;
    }
    return false;
}

} // namespace

bool tcp_socket_owner(const std::string& local_host, int local_port, const std::string& remote_host,
                      int remote_port, uint32_t* uid) {
    Endpoint local, remote;
    if (uid == nullptr || !parse_host(local_host, local_port, &local) ||
        !parse_host(remote_host, remote_port, &remote))
        return false;
    return find_in_table("/proc/net/tcp", local, remote, uid) ||
           find_in_table("/proc/net/tcp6", local, remote, uid);
}

bool is_own_or_root_uid(uint32_t uid) {
    return uid == 0 || uid == static_cast<uint32_t>(::geteuid());
}

} // namespace platform
