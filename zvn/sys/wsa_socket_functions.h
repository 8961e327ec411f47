// TCP transport of the engine: moves bytes for Handle_s records of kind 1 (TCP).
//
// A listening handle runs one accept loop that keeps zvn_wsa_accept_slots
// accepts outstanding; outgoing handles connect; every connected handle reads
// and writes. Each operation travels as a Message_s; its completion arrives on an
// I/O thread in zvn_wsa_io_callback, which claims the message, updates the handle
// and hands the rest to Context_Manager_t::processCompletion on a work item.
//
// Every int result is 0 for success (a pending operation counts as success) or
// an error code: a WinSock or Windows number, or -1 for a handle that cannot
// carry the operation.
#pragma once

#include "zvn/handle.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {
class TcpSocket;
}

class Context_Manager_t;
class Logical_Protocols_Parms;
struct Message_s;

// The TCP transport's table (see Handle_Transport_s): the engine reaches
// everything below through it.
extern const Handle_Transport_s zvn_tcp_transport;

// The number of accepts that each listener keeps outstanding.
extern int32_t zvn_wsa_accept_slots;

// Closes up to count connections of the manager to make room for new ones,
// those that have sent the least of a request first; gives how many it chose.
// A listener that finds connections waiting while the process has no
// descriptor left calls it. Set by the protocol layer that can tell (the HTTP
// layer, once it serves a connection); null: nothing is closed.
using Zvn_Shed_Connections_f = size_t (*)(Context_Manager_t* manager, size_t count);
extern std::atomic<Zvn_Shed_Connections_f> zvn_shed_connections;

// Size of an ACCEPT message's buffer (kept zeroed; the listening handle travels
// in the message's connection record).
constexpr uint64_t ZVN_WSA_ACCEPT_BUFFER_SIZE = 72;

// A passive socket (listener, bound to every local IPv4 address at port, or to
// 127.0.0.1 alone with loopback; port 0 an ephemeral one) or, not passive, an
// unconnected outgoing socket. null and *error on failure; *error 0 on success.
std::shared_ptr<platform::TcpSocket> zvn_wsa_create_socket(bool passive, int port, int* error,
                                                           bool loopback = false);

// Closes a socket and lets go of its completion binding (an accept still
// outstanding for the binding's handle is cancelled).
void zvn_wsa_close_socket(const std::shared_ptr<platform::TcpSocket>& socket,
                          const std::shared_ptr<void>& io);
// For a kind-1 handle: closes its socket and binding and clears both slots.
void zvn_wsa_close_handle_socket(Handle_s* handle);

// Binds a kind-1 handle's socket to the manager's completion processing.
bool zvn_wsa_bind_io(Handle_s* handle, int* error, Context_Manager_t* manager);

// Listens on port (on 127.0.0.1 alone with loopback) and starts the listener's
// accept loop (the table's listen). false with *error on failure (-1: no handle).
bool zvn_wsa_listen(Context_Manager_t* manager, int port, int* error, uint8_t contextKind,
                    Logical_Protocols_Parms* parms, bool loopback = false);

// Completes a successful ACCEPT (under the listening handle's lock): the accepted
// handle's addresses and its completion binding.
int zvn_wsa_accept_complete(Handle_s* accepted, Handle_s* listening, Context_Manager_t* manager,
                            Message_s* message);

// Gives an outgoing handle its socket and binding (the socket is bound at connect
// to an ephemeral port). On failure the caller closes the handle.
int zvn_wsa_open_socket(Handle_s* handle, Context_Manager_t* manager);

// CONNECT, READ and WRITE starts of Handle_s::dispatch for kind-1 handles: the
// handle is the message's own. A WRITE that carries a file range
// (Message_s::fileRange_) sends that range of the file instead of its buffer.
// HND_UNUSABLE when the handle is not the message's TCP handle any more or has
// no socket (and for a CONNECT or WRITE, when the manager has stopped).
int zvn_wsa_start_connect(Handle_s* handle, Message_s* message);
int zvn_wsa_start_read(Handle_s* handle, Message_s* message);
int zvn_wsa_start_write(Handle_s* handle, Message_s* message);

// Resolves host and starts the connect; peer receives the address being
// connected to, local is zeroed (filled in when the CONNECT completes).
int zvn_wsa_connect_ex(const std::shared_ptr<platform::TcpSocket>& socket, const char* host,
                       int port, Message_s* message, platform::SocketAddress* peer,
                       platform::SocketAddress* local);
// Starts a receive into the message's buffer, or a send of its buffer, on the
// handle's socket. The receive reads into the message's block at once while
// the socket's recent reads found bytes waiting; otherwise, or when nothing is
// there, it waits for the socket to be readable without a data block
// (Message_s::detachBlock) and takes one again only then (the first bytes to
// arrive may be read into a small buffer of the socket's own and moved to the
// block then).
int zvn_wsa_recv(Handle_s* handle, const std::shared_ptr<platform::TcpSocket>& socket,
                 Message_s* message);
int zvn_wsa_send(Handle_s* handle, const std::shared_ptr<platform::TcpSocket>& socket,
                 Message_s* message);
// Starts the send of the message's file range on the handle's socket (the
// socket takes the bytes from the file itself). A file the socket cannot send
// from is refused with 10022, nothing started.
int zvn_wsa_send_file(Handle_s* handle, const std::shared_ptr<platform::TcpSocket>& socket,
                      Message_s* message);

// The completion of every TCP operation (on an I/O thread).
void zvn_wsa_io_callback(Message_s* message, uint32_t ioResult, uint64_t bytes);
// The work item that runs the completion processing of one message.
void zvn_wsa_process_callback(Message_s* message);

// TCP operations from their start until their completion has been processed
// by Context_Manager_t::processCompletion (or dropped).
size_t zvn_wsa_operations_in_flight();
// Waits until no TCP operation is in flight, so that no completion still runs
// when a manager or the pools are deleted. Zvn_Engine_t::waitIdle calls it in the
// engine's shutdown order: after Context_Manager_t::stop (whose context close-all
// closes the connections and cancels the accepts) and again after
// Handle_Pool_t::closeAll. true when drained within timeout_ms.
bool zvn_wsa_wait_idle(uint32_t timeout_ms);
