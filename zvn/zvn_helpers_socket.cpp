// Socket helpers on a descriptor passed by address.
#include "zvn/zvn_helpers.h"

#include "platform/socket_ops.h"

#include <cstring>

// Guards the platform socket calls against null pointers and descriptors already marked
// ZVN_INVALID_SOCKET, and reduces their results to 0/ZVN_SOCKET_ERROR or true/false. The functions
// share no state: the descriptor lives in the caller's variable, which zvn_set_non_blocking alone
// changes. The address getters have no early return; they pass a null pointer on as
// ZVN_INVALID_SOCKET.
int zvn_wsa_startup() {
    return 0;
}

bool zvn_set_non_blocking(zvn_socket_t* s) {
    // Nothing to close in this case, so *s stays as it is.
    if (!s || *s == ZVN_INVALID_SOCKET)
        return false;
    if (platform::set_non_blocking(*s) == 0)
        return true;
    // The socket is closed here; the caller finds it marked invalid and cannot
    // close the descriptor a second time (by then it may belong to another file).
    platform::close_socket(*s);
    *s = ZVN_INVALID_SOCKET;
    return false;
}

int zvn_set_abortive_close(zvn_socket_t* s) {
    if (!s || *s == ZVN_INVALID_SOCKET)
        return ZVN_SOCKET_ERROR;
    return platform::set_abortive_close(*s) == 0 ? 0 : ZVN_SOCKET_ERROR;
}

int zvn_shutdown_send(zvn_socket_t* s) {
    if (!s || *s == ZVN_INVALID_SOCKET)
        return ZVN_SOCKET_ERROR;
    return platform::shutdown_send(*s) == 0 ? 0 : ZVN_SOCKET_ERROR;
}

void zvn_local_address(zvn_socket_t* s, sockaddr* out) {
    platform::socket_local_address(s ? *s : ZVN_INVALID_SOCKET, out);
}

void zvn_peer_address(zvn_socket_t* s, sockaddr* out) {
    platform::socket_peer_address(s ? *s : ZVN_INVALID_SOCKET, out);
}

char* zvn_address_text(char* out, const sockaddr_in* address) {
    if (!out)
        return out;
    std::string text = address ? platform::ipv4_address_text(*address) : std::string();
    size_t n = text.size() < ZVN_ADDRESS_TEXT_SIZE - 1 ? text.size() : ZVN_ADDRESS_TEXT_SIZE - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return out;
}

std::string zvn_address_string(const sockaddr_in* address) {
    return address ? platform::ipv4_address_text(*address) : std::string();
}

std::string zvn_local_address_text(zvn_socket_t* s) {
    return platform::socket_local_address_text(s ? *s : ZVN_INVALID_SOCKET);
}

std::string zvn_peer_address_text(zvn_socket_t* s) {
    return platform::socket_peer_address_text(s ? *s : ZVN_INVALID_SOCKET);
}

bool zvn_resolve_ipv4(const std::string& host, unsigned port, sockaddr_in* out, bool stream) {
    if (!out)
        return false;
    // Every non-zero code becomes false; the caller does not learn the reason.
    return platform::resolve_ipv4(host, port, stream, out) == 0;
}
