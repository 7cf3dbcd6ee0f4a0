// The wire side of the HTTP service: each connection the gateway hands
// over is served by one coroutine that reads requests with the protocol
// engine, hands them to the Server and writes the answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "tav/entry/conn.h"

namespace tav::entry::http {

class Server;

// Serves conn until it closes, on conn's executor: keep-alive, request
// limits (431 and 413 answers), HEAD and the 400 answer to what does not
// parse.
boost::asio::awaitable<void, IoExecutor> ServeConnection(Server* srv, std::shared_ptr<Conn> conn);

}  // namespace tav::entry::http
