// Raw bytes through the HTTP service's real session: a connection handed
// over as the gateway hands it (its first three bytes replayed), served by
// ServeConnection on an io_context this harness runs until the session
// ends, with the API's routes (and body limits) bound to handlers that bind
// and echo request records.
//
// Checked with an independent reading of both directions: the answers are
// well-formed HTTP/1.x responses back to back, with bodies as long as they
// say (none for HEAD), one per request read plus at most one error answer,
// and nothing after an answer that closes the connection.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <vector>

#include "fuzz/check.h"
#include "tav/entry/http/server.h"
#include "tav/entry/http/session.h"
#include "tav/bind.h"
#include "tav/value.h"
#include "zelt/api.h"
#include "zelt/relay.h"
#include "zelt/types.h"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace http = tav::entry::http;

namespace {

struct Echo {
  std::string Route{};
  std::string Namespace{};
  std::string ID{};
  std::string RealIp{};
  std::string Query{};
};
BOOST_DESCRIBE_STRUCT(Echo, (), (Route, Namespace, ID, RealIp, Query))

http::Server& Service() {
  static http::Server* server = [] {
    auto* s = new http::Server(tav::Cancellation::Background());
    s->router().NotFound = http::NotFound;
    s->router().MethodNotAllowed = http::NotAllowed;
    auto echo = [](std::string route) {
      return [route](http::Context& ctx) {
        const Echo e{.Route = route, .Namespace = ctx.Param("namespace"), .ID = ctx.Param("id"),
                     .RealIp = ctx.RealIp(), .Query = ctx.Query("q")};
        return ctx.Success(e);
      };
    };
    auto bind = [](auto record) {
      return [record](http::Context& ctx) mutable {
        auto target = record;
        if (tav::Status st = ctx.Bind(target); !st) return ctx.Error(400, st.error().text());
        return ctx.Success(target);
      };
    };
    // The API's routes (zelt/api.cpp, Api::Register).
    s->Handle("GET", "/server-info", echo("info"));
    s->Handle("GET", "/namespace/:namespace/nodes", echo("nodes"));
    s->Handle("GET", "/namespace/:namespace/routes", echo("routes"));
    s->Handle("POST", "/namespace/:namespace/register", bind(zelt::Node()), {}, zelt::kRegistrationBody);
    s->Handle("POST", "/namespace/:namespace/unregister/:id", echo("unregister"));
    s->Handle("POST", "/relay/endpoints", bind(zelt::relayEndpointRequest()), {}, zelt::kRelayBody);
    s->Handle("GET", "/relay/endpoints", bind(zelt::relayEndpointRequest()));
    s->Handle("GET", "/cgi/namespace/list", echo("list"));
    s->Handle("GET", "/cgi/namespace/nodes/:namespace", echo("cgi nodes"));
    s->Handle("GET", "/cgi/namespace/routes/:namespace", echo("cgi routes"));
    return s;
  }();
  return *server;
}

asio::io_context& Io() {
  static auto* io = new asio::io_context(1);
  return *io;
}

// The methods of the requests the bytes hold, counted once their heads
// read (a body may be left unread: the answer then closes the connection);
// `failed` when they stop at something that does not read.
struct Requests {
  std::vector<bhttp::verb> methods;
  bool failed = false;
};

Requests ReadRequests(std::string_view bytes) {
  Requests out;
  boost::beast::flat_buffer buffer;
  buffer.commit(boost::asio::buffer_copy(buffer.prepare(bytes.size()), asio::buffer(bytes)));
  while (buffer.size() > 0) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(http::kMaxBody);
    boost::system::error_code ec;
    for (bool counted = false; !ec && !parser.is_done();) {
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (parser.is_header_done() && !counted) {
        out.methods.push_back(parser.get().method());
        counted = true;
        parser.eager(true);
      }
      if (used == 0 && !ec) return out;
    }
    if (ec == bhttp::error::need_more) return out;
    if (ec) {
      out.failed = true;
      return out;
    }
  }
  return out;
}

// Serves bytes on a fresh connection; returns all the service wrote.
std::string Serve(std::string_view bytes) {
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  asio::io_context& io = Io();
  tav::entry::Socket socket(io.get_executor());
  socket.assign(asio::ip::tcp::v4(), fds[0]);
  auto conn = std::make_shared<tav::entry::Conn>(std::move(socket), bytes.data(), 3, nullptr);
  const std::string_view rest = bytes.substr(3);
  // Inputs stay well below the socket's buffer: one write, then the end.
  FUZZ_CHECK(write(fds[1], rest.data(), rest.size()) == static_cast<ssize_t>(rest.size()));
  shutdown(fds[1], SHUT_WR);

  bool done = false;
  asio::co_spawn(io, http::ServeConnection(&Service(), std::move(conn)), [&](std::exception_ptr e) {
    FUZZ_CHECK(!e);
    done = true;
  });
  std::string out;
  char chunk[4096];
  auto drain = [&] {
    for (;;) {
      const ssize_t n = recv(fds[1], chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) return n == 0;
      out.append(chunk, static_cast<size_t>(n));
    }
  };
  io.restart();
  while (!done) {
    io.run_one();
    drain();
  }
  while (!drain()) {
  }
  close(fds[1]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size < 3) return 0;  // the gateway hands over nothing shorter
  const std::string_view bytes = zelt::fuzz::Text(data, size);
  const std::string out = Serve(bytes);
  const Requests requests = ReadRequests(bytes);

  boost::beast::flat_buffer buffer;
  buffer.commit(boost::asio::buffer_copy(buffer.prepare(out.size()), asio::buffer(out)));
  size_t answered = 0;
  bool closed = false;
  while (buffer.size() > 0) {
    FUZZ_CHECK(!closed);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.eager(true);
    const bool head = answered < requests.methods.size() && requests.methods[answered] == bhttp::verb::head;
    if (head) parser.skip(true);
    boost::system::error_code ec;
    const size_t used = parser.put(buffer.data(), ec);
    FUZZ_CHECK(!ec && parser.is_done());
    buffer.consume(used);
    const auto& response = parser.get();
    const unsigned status = response.result_int();
    FUZZ_CHECK(status >= 100 && status < 600);
    if (status < 200) continue;  // an interim answer to Expect: 100-continue
    ++answered;
    if (head) FUZZ_CHECK(response.body().empty());
    closed = !response.keep_alive();
  }
  FUZZ_CHECK(answered <= requests.methods.size() + 1);
  return 0;
}
