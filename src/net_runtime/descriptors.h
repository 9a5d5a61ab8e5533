// Descriptors and the local servers.
//
// Every socket of the servers is close-on-exec, so a program we start (even one that outlives us)
// never holds a listening port or a connection of ours. The servers together hold at most a budget
// of connections, so the rest of the application (files the page opens, model files, children's
// pipes) always finds descriptors left. And when the process runs out all the same, accepting does
// not spin on a listener whose queue it cannot empty nor stop for good: one spare descriptor, kept
// open for that moment, is given up to accept the waiting connection and close it at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>

namespace qm::net {

// Raises the soft limit of open descriptors to the hard limit (the desktop start and the child
// modes call it first thing). Quietly does nothing when the limit cannot be read or changed.
void raise_descriptor_limit();

// Marks a descriptor close-on-exec.
void set_close_on_exec(int fd);

// Opens `acceptor` for `protocol` on a socket created close-on-exec (Asio's own open creates it
// inheritable, leaving a moment in which a program started elsewhere could take the listener).
void open_acceptor(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol,
                   boost::system::error_code& ec);

// Descriptors never used for server connections: a quarter of the soft limit, at least 64.
std::size_t descriptors_kept_back(std::size_t soft_limit);
// How many connections all servers together may hold now: the soft limit less what is kept back
// (at least 8).
std::size_t connection_budget();

// The number of connections all servers hold; a server counts each connection it keeps.
std::atomic<std::size_t>& server_connections();

// Opens the spare descriptor ahead of need (the first accept does it otherwise).
void keep_spare_descriptor();

struct AcceptOutcome {
  boost::asio::ip::tcp::socket socket;
  boost::system::error_code error;  // the listener's own failure; the socket is not open then
  bool out_of_descriptors = false;  // a waiting connection was closed for want of a descriptor
};

// Waits for one connection on `acceptor` and takes it close-on-exec and non-blocking onto a socket
// of `executor`. Connections that fail while being accepted are passed over. When the process is
// out of descriptors, the waiting connection is taken with the spare descriptor and closed, and
// the outcome says so (the caller sheds idle connections and pauses briefly).
boost::asio::awaitable<AcceptOutcome> accept_connection(boost::asio::ip::tcp::acceptor& acceptor,
                                                        boost::asio::any_io_executor executor);

}  // namespace qm::net
