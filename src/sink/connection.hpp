// One accepted TCP connection as both threads see it: the sink reads it and, when done, releases
// it; the writer closes it when one of its frames cannot be converted.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

namespace tapcat {

class Connection {
  public:
    Connection(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
    ~Connection() { release(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_; }
    // The peer as the "Connection from" line shows it.
    const std::string& peer() const { return peer_; }

    // True once the writer has closed the connection: its frames still on the
    // queue, or still put there by the sink, are dropped.
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // The writer: ends the connection. The sink sees the end at its next read; the
    // descriptor itself stays the sink's to release, so that it cannot be reused under us for
    // another connection.
    void close();

    // Sink, once it has stopped using the connection: the descriptor is closed.
    void release();

  private:
    std::mutex mutex_;  // orders close() against release(), so shutdown never hits a reused fd
    int fd_;
    const std::string peer_;
    std::atomic<bool> closed_{false};
};

}  // namespace tapcat
