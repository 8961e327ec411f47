// Minimal standalone Asio echo server, the reference for the engine's echo:
// one io_context run by N threads, one read buffer of 16 KiB per connection,
// each read written back whole before the next read.
//
//   asio_echo_server <threads>
//
// Prints "port N" (an ephemeral loopback port) once it listens; stops at
// SIGTERM or SIGINT.
#include <asio.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

using asio::ip::tcp;

class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}
    void start() { read(); }

private:
    void read() {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(data_), [this, self](asio::error_code ec, size_t n) {
            if (!ec)
                write(n);
        });
    }
    void write(size_t n) {
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(data_, n),
                          [this, self](asio::error_code ec, size_t) {
                              if (!ec)
                                  read();
                          });
    }
    tcp::socket socket_;
    char data_[16384];
};

void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([&acceptor](asio::error_code ec, tcp::socket socket) {
        if (!ec)
            std::make_shared<Session>(std::move(socket))->start();
        accept(acceptor);
    });
}

} // namespace

int main(int argc, char** argv) {
    int threads = argc > 1 ? std::atoi(argv[1]) : 1;
    if (threads < 1)
        threads = 1;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen(4096);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](asio::error_code, int) { io.stop(); });
    accept(acceptor);
    std::printf("port %u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i)
        pool.emplace_back([&io] { io.run(); });
    io.run();
    for (std::thread& t : pool)
        t.join();
    return 0;
}
