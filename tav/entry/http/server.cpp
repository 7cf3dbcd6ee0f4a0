#include "tav/entry/http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "tav/pkg/log/log.h"
#include "tav/reflect/json_writer.h"
#include "tav/runtime.h"

namespace tav::entry::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// The largest request head and body a connection may send.
constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr uint64_t kBodyLimit = 8 * 1024 * 1024;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Resolves percent escapes in a URL path; false on a bad escape.
bool DecodePath(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

class BeastRequest final : public Request {
 public:
  BeastRequest(const bhttp::request<bhttp::string_body>& req, std::string remote, std::string local)
      : req_(req), remote_(std::move(remote)), local_(std::move(local)) {
    std::string_view target(req.target().data(), req.target().size());
    auto q = target.find('?');
    raw_path_ = target.substr(0, q);
    if (q != std::string_view::npos) query_ = target.substr(q + 1);
    valid_ = DecodePath(raw_path_, path_);
  }
  bool valid() const { return valid_; }

  std::string_view Method() const override { return {req_.method_string().data(), req_.method_string().size()}; }
  std::string_view Path() const override { return path_; }
  std::string_view RawQuery() const override { return query_; }
  std::optional<std::string_view> Header(std::string_view name) const override {
    auto it = req_.find(beast::string_view(name.data(), name.size()));
    if (it == req_.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  }
  std::string_view Target() const override { return {req_.target().data(), req_.target().size()}; }
  std::string_view Body() const override { return req_.body(); }
  std::optional<uint64_t> ContentLength() const override {
    if (req_.chunked()) return std::nullopt;
    auto it = req_.find(bhttp::field::content_length);
    if (it == req_.end()) return 0;
    return req_.body().size();
  }
  std::string_view RemoteAddr() const override { return remote_; }
  std::string_view LocalAddr() const override { return local_; }

 private:
  const bhttp::request<bhttp::string_body>& req_;
  std::string remote_, local_;
  std::string_view raw_path_, query_;
  std::string path_;
  bool valid_ = true;
};

class BeastResponse final : public Response {
 public:
  explicit BeastResponse(bhttp::response<bhttp::string_body>& res) : res_(res) {}
  void SetHeader(std::string_view name, std::string_view value) override {
    res_.set(beast::string_view(name.data(), name.size()), beast::string_view(value.data(), value.size()));
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    res_.insert(beast::string_view(name.data(), name.size()), beast::string_view(value.data(), value.size()));
  }
  std::optional<std::string> GetHeader(std::string_view name) const override {
    auto it = res_.find(beast::string_view(name.data(), name.size()));
    if (it == res_.end()) return std::nullopt;
    return std::string(it->value());
  }
  void WriteHeader(int status) override {
    if (status_ != 0) return;  // the first status stands
    status_ = status;
    res_.result(static_cast<unsigned>(status));
  }
  void Write(std::string_view body) override {
    WriteHeader(200);
    res_.body().append(body);
  }
  int Status() const override { return status_; }

 private:
  bhttp::response<bhttp::string_body>& res_;
  int status_ = 0;
};

}  // namespace

// One connection: read a request, dispatch it, write the answer, while the
// client keeps the connection alive. An idle connection holds no parser and
// no buffer: it waits for readability first.
class Session {
 public:
  static asio::awaitable<void> Run(Server* srv, std::shared_ptr<Conn> conn) {
    std::string remote = EndpointText(conn->RemoteAddr());
    std::string local = EndpointText(conn->LocalAddr());
    beast::flat_buffer buffer;
    for (;;) {
      if (buffer.size() == 0) {
        buffer.shrink_to_fit();
        auto [ec] = co_await conn->async_wait_read(as_tuple(use_awaitable));
        if (ec) break;
      }
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      auto [ec, n] = co_await bhttp::async_read(*conn, buffer, parser, as_tuple(use_awaitable));
      if (ec) {
        if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::operation_aborted &&
            ec != asio::error::connection_reset && !conn->closed()) {
          co_await BadRequest(*conn, ec);
        }
        break;
      }
      auto& req = parser.get();
      bhttp::response<bhttp::string_body> res;
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      BeastRequest r(req, remote, local);
      BeastResponse w(res);
      if (!r.valid()) {
        w.WriteHeader(400);
        w.Write("400 Bad Request: invalid URL escape\n");
      } else {
        srv->ServeHTTP(w, r);
      }
      if (w.Status() == 0) w.WriteHeader(200);
      bool head = req.method() == bhttp::verb::head;
      res.prepare_payload();
      if (head) res.body().clear();
      bhttp::response_serializer<bhttp::string_body> sr(res);
      if (head) sr.split(true);
      auto [wec, wn] = head ? co_await bhttp::async_write_header(*conn, sr, as_tuple(use_awaitable))
                            : co_await bhttp::async_write(*conn, sr, as_tuple(use_awaitable));
      if (wec || !res.keep_alive()) break;
    }
    srv->untrack(conn);
    conn->Close();
  }

 private:
  static asio::awaitable<void> BadRequest(Conn& conn, beast::error_code ec) {
    bhttp::response<bhttp::string_body> res{bhttp::status::bad_request, 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::connection, "close");
    res.body() = "400 Bad Request: " + ec.message() + "\n";
    res.prepare_payload();
    co_await bhttp::async_write(conn, res, as_tuple(use_awaitable));
  }
};

Server::Server(ContextPtr ctx) : ctx_(std::move(ctx)), uptime_(std::chrono::system_clock::now()) {
  router_.RedirectTrailingSlash = true;
  router_.RedirectFixedPath = true;
  router_.HandleMethodNotAllowed = true;
  router_.HandleOPTIONS = true;
}

Server::~Server() = default;

void Server::Handle(std::string method, std::string path, HandleFunc handler, std::vector<Middleware> middleware) {
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  if (method.empty()) method = "POST";
  router_.Replace(method, path, wrapHandle(std::move(handler), std::move(middleware)));
}

namespace {

// Request contexts are reused per thread rather than made per request.
struct ContextPool {
  std::vector<std::unique_ptr<Context>> free;
  ~ContextPool() = default;
};
thread_local ContextPool contextPool;

std::unique_ptr<Context> applyContext() {
  if (contextPool.free.empty()) return std::make_unique<Context>();
  auto c = std::move(contextPool.free.back());
  contextPool.free.pop_back();
  return c;
}

void releaseContext(std::unique_ptr<Context> c) {
  if (contextPool.free.size() < 64) contextPool.free.push_back(std::move(c));
}

}  // namespace

router::Handle Server::wrapHandle(HandleFunc handler, std::vector<Middleware> middleware) {
  return [this, handler = std::move(handler), middleware = std::move(middleware)](
             router::ResponseWriter& w, const router::Request& r, router::Params& params) {
    auto& res = static_cast<Response&>(w);
    auto& req = static_cast<const Request&>(r);
    std::unique_ptr<Context> ctx = applyContext();
    struct Release {
      std::unique_ptr<Context>& c;
      ~Release() { releaseContext(std::move(c)); }
    } release{ctx};
    ctx->reset(req, res, params);
    HandleFunc h = handler;
    if (!middleware_.empty() || !middleware.empty()) {
      for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(h);
      for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) h = (*it)(h);
    }
    if (!h(*ctx)) ctx->SetStatus(503);
  };
}

void Server::ServeHTTP(Response& w, const Request& r) {
  if (r.Method() == "OPTIONS") {
    handleOption(w, r);
    return;
  }
  handleRequest(w, r);
}

void Server::handleOption(Response& w, const Request& r) {
  w.AddHeader("Vary", "Origin");
  w.AddHeader("Vary", "Access-Control-Request-Method");
  w.AddHeader("Vary", "Access-Control-Request-Headers");
  w.SetHeader("Access-Control-Allow-Origin", "*");
  w.SetHeader("Access-Control-Allow-Credentials", "true");
  w.SetHeader("Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE");
  if (auto h = r.Header("Access-Control-Request-Headers"); h && !h->empty()) {
    w.SetHeader("Access-Control-Allow-Headers", *h);
  }
  w.WriteHeader(204);
}

void Server::handleRequest(Response& w, const Request& r) {
  w.AddHeader("Vary", "Origin");
  w.SetHeader("Access-Control-Allow-Origin", "*");
  w.SetHeader("Access-Control-Allow-Credentials", "true");
  if (auto h = r.Header("Access-Control-Request-Headers"); h && !h->empty()) {
    w.SetHeader("Access-Control-Allow-Headers", *h);
  }
  router_.ServeHTTP(w, r);
}

namespace {

void Fallback(router::ResponseWriter& w, int code, const std::string& reason) {
  w.WriteHeader(code);
  std::string out;
  {
    reflect::JsonWriter jw(out, {.indent = false, .escape_html = true});
    auto obj = jw.BeginObject();
    obj.Member("code", code);
    obj.Member("reason", reason);
    obj.End();
  }
  out += '\n';
  w.Write(out);
}

}  // namespace

void NotFound(router::ResponseWriter& w, const router::Request& r) {
  Fallback(w, 404, "requested URL " + std::string(r.Path()) + " was not found on this server");
}

void NotAllowed(router::ResponseWriter& w, const router::Request& r) {
  Fallback(w, 405, std::string(r.Method()) + " URL " + std::string(r.Path()) + " was not allow on this server");
}

void Server::track(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(connsMu_);
  conns_.insert(conn);
}

void Server::untrack(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(connsMu_);
  conns_.erase(conn);
}

asio::awaitable<tav::Status> Server::Serve(std::shared_ptr<Listener> listener) {
  router_.NotFound = NotFound;
  router_.MethodNotAllowed = NotAllowed;
  listener_ = listener;
  exitFlag_.store(0);
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return std::unexpected(conn.error());
    if (exitFlag_.load() != 0) {
      (*conn)->Close();
      continue;
    }
    track(*conn);
    auto ex = (*conn)->get_executor();
    Spawn(ex, Session::Run(this, *conn), "http session");
  }
}

tav::Status Server::Shutdown() {
  int32_t expected = 0;
  if (!exitFlag_.compare_exchange_strong(expected, 1) || !listener_) return {};
  listener_->Close();
  std::set<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(connsMu_);
    conns = conns_;
  }
  // The host has cancelled its context: active requests are not waited for.
  for (const auto& c : conns) {
    asio::post(c->get_executor(), [c] {
      boost::system::error_code ec;
      c->socket().cancel(ec);
      c->socket().shutdown(tcp::socket::shutdown_both, ec);
    });
  }
  return {};
}

}  // namespace tav::entry::http
