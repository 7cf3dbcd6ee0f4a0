#include "tav/entry/http/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <sys/socket.h>

#include "tav/fence.h"

#include <array>
#include <optional>

#include "tav/entry/http/context.h"
#include "tav/entry/http/server.h"
#include "tav/entry/http/wire.h"
#include "tav/pkg/log/log.h"
#include "tav/runtime.h"

namespace tav::entry::http {

using asio::as_tuple;
using namespace asio::experimental::awaitable_operators;
using namespace std::string_view_literals;

namespace {

// After an error answer the connection stops sending and reads what the
// client still sends for a while, so that closing it does not reset the
// connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 1024 * 1024;

// The session's coroutines run on the connection's own executor type.
template <typename T>
using Task = asio::awaitable<T, IoExecutor>;
constexpr auto use_task = as_tuple(asio::use_awaitable_t<IoExecutor>());

// Answers above this size are written from their own buffer rather than
// copied behind the head.
constexpr size_t kCopiedBody = 16 * 1024;

}  // namespace

// One connection, as the protocol goes: wait until the client sends (idle
// deadline), read the request's head and body (their deadlines), dispatch
// it (deferred work runs here too, with no deadline), write the answer
// (write deadline), then loop or close. An idle connection holds no parser
// and no buffer: it takes them once it is readable. Everything of one
// request happens in this one coroutine (a request costs no coroutine frame
// of its own), and its frame, held by every open connection, keeps only
// what must outlive a wait.
class Session {
 public:
  static Task<void> Run(Server* srv, std::shared_ptr<Conn> conn) {
    Server::Tracked tracked(srv, &conn);  // unlinked however this ends
    if (!tracked.linked) {
      conn->Close();
      co_return;
    }
    const Timeouts& timeouts = srv->timeouts_;
    std::unique_ptr<Scratch> s;
    boost::system::error_code ec;
    size_t n = 0;
    for (;;) {
      if (!s) {
        // Idle: wait until the client sends, and only then take a scratch
        // and read the request into it, in one read.
        conn->SetDeadline(timeouts.idle);
        std::tie(ec) = co_await conn->async_wait_read(use_task);
        if (ec || conn->expired()) break;
        s = ThisThreadsScratch().Take();
        n = conn->TryRead(s->buffer.prepare(beast::read_size(s->buffer, 65536)), ec);
        if (ec == asio::error::would_block) {
          ThisThreadsScratch().Give(std::move(s));
          continue;
        }
        if (ec) break;
        s->buffer.commit(n);
        s->peer.Reset(conn.get());
      }

      conn->SetDeadline(timeouts.head);
      StartRequest(*s, srv->limits_);
      while (Feed(*srv, *s, *conn, timeouts, ec) == Parsed::kNeedMore) {
        std::tie(ec, n) = co_await conn->async_read_some(
            s->buffer.prepare(beast::read_size(s->buffer, 65536)), use_task);
        if (ec == asio::error::eof) {
          // Requests never end at the end of the stream.
          ec = s->parser->got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
        }
        if (ec) break;
        s->buffer.commit(n);
      }
      if (ec) {
        s.reset();  // a lingering connection holds no scratch
        if (!conn->expired()) co_await Refuse(*conn, ec);
        break;
      }

      // A body left unread ends the connection after the answer.
      const bool keep_alive = s->parser->get().keep_alive() && !s->unread_body;
      Dispatched d = Dispatch(srv, *s);
      if (d == Dispatched::kDeferred) {
        conn->ClearDeadline();
        Park(*s);
        d = co_await Finish(*conn, *s);
      }
      s->done.reset();
      s->cancel = nullptr;
      if (d == Dispatched::kClose) break;
      // An instance that may have been replaced answers nothing.
      if (!fence::Open()) break;

      Compose(*s, keep_alive);
      // Head and body in one write: a second small write would wait for
      // the client's delayed acknowledgement. Most answers fit the
      // socket's buffer and go at once, without a round through the event
      // loop; the rest, if any, is written as the client reads.
      std::array<asio::const_buffer, 2> parts = {asio::buffer(s->parts[0]), asio::buffer(s->parts[1])};
      size_t sent = conn->TryWrite(parts.data(), parts.size());
      if (sent < parts[0].size() + parts[1].size()) {
        for (auto& part : parts) {
          const size_t skip = std::min(sent, part.size());
          part += skip;
          sent -= skip;
        }
        conn->SetDeadline(timeouts.write);
        std::tie(ec, n) = co_await asio::async_write(*conn, parts, use_task);
        if (ec) break;
      }
      if (!keep_alive) break;
      // Pipelined requests are read at once; otherwise the connection goes
      // idle and gives its scratch back.
      if (s->buffer.size() == 0) ThisThreadsScratch().Give(std::move(s));
    }
    if (s) ThisThreadsScratch().Give(std::move(s));
    conn->Close();
  }

 private:
  enum class Parsed { kNeedMore, kDone, kFailed };

  static void StartRequest(Scratch& s, const Limits& limits) {
    RequestParser& parser = s.parser.emplace();
    parser.header_limit(static_cast<uint32_t>(limits.header));
    parser.body_limit(limits.body);
    s.head_size = 0;
    s.unread_body = false;
  }

  // Feeds the buffered bytes to the parser: the head alone first (the
  // parser is not eager then), to learn its size, then the body, whose
  // deadline starts with it.
  static Parsed Feed(const Server& srv, Scratch& s, Conn& conn, const Timeouts& timeouts,
                     boost::system::error_code& ec) {
    RequestParser& parser = *s.parser;
    while (s.buffer.size() > 0) {
      const bool in_head = !parser.is_header_done();
      size_t used = parser.put(s.buffer.data(), ec);
      s.buffer.consume(used);
      if (in_head) s.head_size += used;
      if (ec == bhttp::error::need_more) {
        ec = {};
        return Parsed::kNeedMore;
      }
      if (ec) return Parsed::kFailed;
      if (in_head && parser.is_header_done()) {
        // The parser bounds the request line and the fields each; the
        // limit is on the two together.
        if (s.head_size > srv.limits_.header) {
          ec = bhttp::error::header_limit;
          return Parsed::kFailed;
        }
        if (!parser.is_done()) {
          // A body follows: it may be as large as its route allows, and a
          // request no route takes is answered without it.
          const auto& req = parser.get();
          std::string_view target(req.target().data(), req.target().size());
          std::string decoded;
          std::string_view path = target.substr(0, target.find('?'));
          if (path.find('%') != std::string_view::npos && DecodePath(path, decoded)) path = decoded;
          auto limit = srv.BodyLimit({req.method_string().data(), req.method_string().size()}, path);
          if (!limit) {
            s.unread_body = true;
            return Parsed::kDone;
          }
          // A declared length is checked here, before any of the body is
          // read; a chunked body as its chunks come.
          if (auto declared = parser.content_length(); declared && *declared > *limit) {
            ec = bhttp::error::body_limit;
            return Parsed::kFailed;
          }
          parser.body_limit(*limit);
          conn.SetDeadline(timeouts.body);
        }
        parser.eager(true);
        // An interim answer that would have to wait is left out: the
        // client sends the body anyway after a while.
        if (!parser.is_done() && ExpectsContinue(parser.get())) conn.TryWrite(asio::buffer(kContinue));
      }
      if (parser.is_done()) return Parsed::kDone;
      if (used == 0) break;
    }
    return parser.is_done() ? Parsed::kDone : Parsed::kNeedMore;
  }

  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  enum class Dispatched { kAnswered, kDeferred, kClose };

  // Dispatches the parsed request: its answer is in s, or deferred work
  // is, or the connection must close.
  static Dispatched Dispatch(Server* srv, Scratch& s) {
    const BeastMessage& req = s.parser->get();
    s.headers.clear();
    s.names = 0;
    s.status = 0;
    s.body.clear();
    s.out.clear();
    s.parent = &srv->ctx_;
    s.version = req.version();
    s.head = req.method() == bhttp::verb::head;
    BeastRequest r(req, s.peer);
    WireResponse w(s);
    if (srv->metrics_) {
      s.metrics = srv->metrics_->Unmatched(r.Method());  // until a route takes it
      s.started = std::chrono::steady_clock::now();
    } else {
      s.metrics = nullptr;
    }
    if (!r.valid()) {
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(400);
      w.Write("400 Bad Request: invalid URL escape\n");
    } else {
      try {
        srv->ServeHTTP(w, r);
      } catch (const std::exception& e) {
        // A fault in a handler ends its connection without an answer.
        log::Warnf("http: %s %s failed: %s", r.Method(), r.Path(), e.what());
        return Dispatched::kClose;
      } catch (...) {
        log::Warnf("http: %s %s failed", r.Method(), r.Path());
        return Dispatched::kClose;
      }
    }
    return s.deferred ? Dispatched::kDeferred : Dispatched::kAnswered;
  }

  // Runs the work a handler deferred while watching the connection: when
  // the client goes away, or the service stops, the request's context is
  // cancelled and the connection closes once the work has ended.
  static Task<Dispatched> Finish(Conn& conn, Scratch& s) {
    WireResponse w(s);
    CancellationPtr done = w.RequestCancellation();
    Response::Deferred work = std::exchange(s.deferred, nullptr);
    auto result = co_await (RunWork(conn, work, w) || Watch(conn, s));
    if (result.index() == 1 || done->Cancelled()) co_return Dispatched::kClose;
    if (std::exception_ptr e = std::get<0>(result)) {
      LogTaskEnd("http deferred request", e);
      co_return Dispatched::kClose;
    }
    co_return Dispatched::kAnswered;
  }

  static Task<std::exception_ptr> RunWork(Conn& conn, Response::Deferred& work, Response& w) {
    auto [e] = co_await asio::co_spawn(asio::any_io_executor(conn.get_executor()), work(w), use_task);
    co_return e;
  }

  // Completes when the client has closed the connection (or it failed):
  // then it cancels the request's context. Pipelined requests are left
  // for later, and watching goes on until cancelled.
  static Task<void> Watch(Conn& conn, Scratch& s) {
    for (;;) {
      auto [ec] = co_await conn.async_wait_read(use_task);
      if (ec) {
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
          co_return;  // the work ended first
        }
        break;
      }
      char b;
      ssize_t n = ::recv(conn.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        asio::steady_timer forever(conn.get_executor(), std::chrono::steady_clock::time_point::max());
        co_await forever.async_wait(use_task);
        co_return;
      }
      // A wake-up with nothing to read (readiness the request's own bytes
      // left behind): wait again.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      break;
    }
    if (s.cancel) s.cancel(Error("client closed the connection"));
  }

  // Lets go of the request while deferred work runs, which may be for
  // long (a long poll): its fields, and the read buffer when it holds no
  // further request. What the answer needs of it is in s.version and s.head.
  static void Park(Scratch& s) {
    s.parser.reset();
    if (s.buffer.size() == 0) s.buffer.shrink_to_fit();
  }

  // Sets s.parts to the answer in s.
  static void Compose(Scratch& s, bool keep_alive) {
    WireResponse w(s);
    if (w.Status() == 0) w.WriteHeader(200);
    if (s.metrics) s.metrics->Record(w.Status(), std::chrono::steady_clock::now() - s.started);
    w.Head(s.out, s.version, keep_alive);
    std::string_view body;
    if (w.HasBody() && !s.head) {
      if (s.body.size() <= kCopiedBody) {
        s.out.append(s.body);
      } else {
        body = s.body;
      }
    }
    s.parts = {std::string_view(s.out), body};
  }

  // Answers a request that could not be read, when the client is still
  // there to read the answer, then lingers.
  static Task<void> Refuse(Conn& conn, beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || conn.closed()) {
      co_return;
    }
    std::string answer;
    if (ec == bhttp::error::header_limit) {
      answer = ErrorAnswer(431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large\n");
    } else if (ec == bhttp::error::body_limit) {
      answer = ErrorAnswer(413, "application/json", EnvelopeText(413, "request body too large"));
    } else {
      answer = ErrorAnswer(400, "text/plain; charset=utf-8", "400 Bad Request: " + ec.message() + "\n");
    }
    if (!fence::Open()) co_return;
    auto [wec, wn] = co_await asio::async_write(conn, asio::buffer(answer), use_task);
    if (!wec) co_await Linger(conn);
  }

  // Ends the sending side and reads what the client still sends, up to a
  // bound and for a while, before the connection is closed.
  static Task<void> Linger(Conn& conn) {
    boost::system::error_code ec;
    conn.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    asio::steady_timer deadline(conn.get_executor(), kLingerTime);
    std::array<char, 4096> sink;
    for (size_t drained = 0; drained < kLingerBytes;) {
      auto read = conn.async_read_some(asio::buffer(sink), use_task);
      auto result = co_await (std::move(read) || deadline.async_wait(use_task));
      if (result.index() != 0) break;
      auto [rec, n] = std::get<0>(result);
      if (rec) break;
      drained += n;
    }
  }
};

asio::awaitable<void, IoExecutor> ServeConnection(Server* srv, std::shared_ptr<Conn> conn) {
  return Session::Run(srv, std::move(conn));
}

}  // namespace tav::entry::http
