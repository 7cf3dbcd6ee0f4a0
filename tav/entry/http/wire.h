// The wire side of an HTTP connection, shared by the session and nothing
// else (the protocol engine stays in these two translation units): the
// request as the parser left it, the answer as it will be written, and
// the per-thread storage a busy connection borrows.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <strings.h>

#include <array>
#include <chrono>
#include <cctype>
#include <charconv>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tav/entry/conn.h"
#include "tav/util/addr.h"
#include "tav/entry/http/types.h"

namespace tav::entry::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::string_view_literals;

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Resolves percent escapes in a URL path; false on a bad escape.
inline bool DecodePath(std::string_view in, std::string& out) {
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

using RequestParser = bhttp::request_parser<bhttp::string_body>;
using BeastMessage = bhttp::request<bhttp::string_body>;

// The connection's addresses as text, looked up when a handler first asks.
class Peer {
 public:
  void Reset(Conn* conn) {
    conn_ = conn;
    remote_.reset();
    local_.reset();
  }
  std::string_view Remote() {
    if (!remote_) remote_ = util::addr::EndpointText(conn_->RemoteAddr());
    return *remote_;
  }
  std::string_view Local() {
    if (!local_) local_ = util::addr::EndpointText(conn_->LocalAddr());
    return *local_;
  }

 private:
  Conn* conn_ = nullptr;
  std::optional<std::string> remote_, local_;
};

class BeastRequest final : public Request {
 public:
  BeastRequest(const BeastMessage& req, Peer& peer) : req_(req), peer_(peer) {
    std::string_view target(req.target().data(), req.target().size());
    auto q = target.find('?');
    std::string_view raw_path = target.substr(0, q);
    if (q != std::string_view::npos) query_ = target.substr(q + 1);
    // Most paths have no escapes: view them instead of copying.
    if (raw_path.find('%') == std::string_view::npos) {
      path_ = raw_path;
    } else {
      valid_ = DecodePath(raw_path, decoded_);
      path_ = decoded_;
    }
  }
  bool valid() const { return valid_; }

  std::string_view Method() const override { return {req_.method_string().data(), req_.method_string().size()}; }
  std::string_view Path() const override { return path_; }
  std::string_view RawQuery() const override { return query_; }
  std::optional<std::string_view> Header(std::string_view name) const override {
    auto [first, last] = req_.equal_range(beast::string_view(name.data(), name.size()));
    if (first == last) return std::nullopt;
    auto view = [](const auto& field) { return std::string_view(field.value().data(), field.value().size()); };
    if (std::next(first) == last) return view(*first);
    // Lines of a repeated header read as one, in order, as if the client
    // had sent them joined: a proxy that adds a line of its own must not
    // leave the client's line in charge.
    std::string& joined = joined_.emplace_back();
    for (auto it = first; it != last; ++it) {
      if (it != first) joined.append(", ");
      joined.append(view(*it));
    }
    return std::string_view(joined);
  }
  std::string_view Target() const override { return {req_.target().data(), req_.target().size()}; }
  std::string_view Body() const override { return req_.body(); }
  std::optional<uint64_t> ContentLength() const override {
    if (req_.chunked()) return std::nullopt;
    auto it = req_.find(bhttp::field::content_length);
    if (it == req_.end()) return 0;
    return req_.body().size();
  }
  std::string_view RemoteAddr() const override { return peer_.Remote(); }
  std::string_view LocalAddr() const override { return peer_.Local(); }

 private:
  const BeastMessage& req_;
  Peer& peer_;
  std::string_view path_, query_;
  std::string decoded_;
  bool valid_ = true;
  mutable std::list<std::string> joined_;  // stable: handed out as views
};

// Working storage of a connection while it has requests to serve: the read
// buffer, the parser and the text of the answer. Recycled per thread, so
// that a busy connection does not allocate them afresh for every request,
// and an idle one holds none of them.
struct Scratch {
  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  size_t head_size = 0;  // bytes of the request line and fields so far
  bool unread_body = false;  // no route takes it: answered without reading it
  unsigned version = 11;  // of the request being answered, set by Dispatch
  bool head = false;      // it is a HEAD request
  Peer peer;
  std::string headers;  // the answer's "Name: value\r\n" lines
  uint64_t names = 0;   // a bit per header name added (WireResponse::Bit)
  int status = 0;       // the answer's status, 0 while none is written
  std::string body;
  std::string out;  // the answer as sent: the head, and the body when short
  std::array<std::string_view, 2> parts;  // what is left to write of out and body
  // Work a handler left to finish the answer, and the request's
  // cancellation context when something asked for it.
  Response::Deferred deferred;
  CancellationPtr done;
  Cancellation::CancelFunc cancel;
  const CancellationPtr* parent = nullptr;  // the service's context
  // Where the answer is counted, and when its dispatch began.
  RouteMetrics* metrics = nullptr;
  std::chrono::steady_clock::time_point started;
};

class ScratchPool {
 public:
  std::unique_ptr<Scratch> Take() {
    if (free_.empty()) return std::make_unique<Scratch>();
    auto s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void Give(std::unique_ptr<Scratch> s) {
    // Storage grown by a large request or answer is not worth keeping.
    constexpr size_t kKeep = 64 * 1024;
    // Enough for every connection of a busy thread that is between two
    // requests: a scratch made and freed per request costs more than the
    // request.
    constexpr size_t kPooled = 1024;
    if (free_.size() >= kPooled || s->buffer.capacity() > kKeep || s->body.capacity() > kKeep ||
        s->out.capacity() > kKeep) {
      return;
    }
    s->buffer.clear();
    s->parser.reset();
    s->headers.clear();
    s->body.clear();
    s->out.clear();
    s->deferred = nullptr;
    s->done.reset();
    s->cancel = nullptr;
    free_.push_back(std::move(s));
  }

 private:
  std::vector<std::unique_ptr<Scratch>> free_;
};
// The pool of the calling thread.
ScratchPool& ThisThreadsScratch();

inline bool NameIs(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         strncasecmp(line.data(), name.data(), name.size()) == 0;
}

// Appends pieces with one size change.
template <typename... Pieces>
void Append(std::string& out, const Pieces&... pieces) {
  const size_t at = out.size();
  const size_t n = (std::string_view(pieces).size() + ...);
  out.resize_and_overwrite(at + n, [&](char* p, size_t) {
    p += at;
    ((std::memcpy(p, std::string_view(pieces).data(), std::string_view(pieces).size()),
      p += std::string_view(pieces).size()),
     ...);
    return at + n;
  });
}

inline void AppendNumber(std::string& out, uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// The answer being built: header lines in one string, the body in another,
// both kept in the scratch so that deferred work can go on with it.
class WireResponse final : public Response {
 public:
  explicit WireResponse(Scratch& s) : s_(s), headers_(s.headers), body_(s.body), names_(s.names), status_(s.status) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    if (MayHave(name)) Remove(name);
    AddHeader(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    names_ |= Bit(name);
    size_t at = headers_.size() + name.size() + 2;
    Append(headers_, name, ": "sv, value, "\r\n"sv);
    // A line break in a value would end the header early.
    for (char* p = headers_.data() + at; p < headers_.data() + at + value.size(); ++p) {
      if (*p == '\r' || *p == '\n') *p = ' ';
    }
  }
  std::optional<std::string> GetHeader(std::string_view name) const override {
    if (!MayHave(name)) return std::nullopt;
    for (size_t at = 0; at < headers_.size();) {
      size_t end = headers_.find("\r\n", at);
      std::string_view line(headers_.data() + at, end - at);
      if (NameIs(line, name)) return std::string(line.substr(name.size() + 2));
      at = end + 2;
    }
    return std::nullopt;
  }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;  // the first status stands
  }
  void Write(std::string_view body) override {
    WriteHeader(200);
    body_.append(body);
  }
  int Status() const override { return status_; }

  bool Defer(Deferred& work) override {
    s_.deferred = std::move(work);
    return true;
  }
  void CountAs(RouteMetrics* metrics) override { s_.metrics = metrics; }
  CancellationPtr RequestCancellation() override {
    if (!s_.done) {
      std::tie(s_.done, s_.cancel) = Cancellation::WithCancel(s_.parent ? *s_.parent : Cancellation::Background());
    }
    return s_.done;
  }

  // Writes the status line and headers into out. A HEAD answer keeps the
  // length of the body it does not send.
  void Head(std::string& out, unsigned version, bool keep_alive) const {
    if (status_ == 200) {
      out.append(version == 10 ? "HTTP/1.0 200 OK\r\n"sv : "HTTP/1.1 200 OK\r\n"sv);
    } else {
      out.append(version == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
      AppendNumber(out, static_cast<uint64_t>(status_));
      auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status_));
      Append(out, " "sv, std::string_view(reason.data(), reason.size()), "\r\n"sv);
    }
    out.append(headers_);
    if (HasBody()) {
      out.append("Content-Length: "sv);
      AppendNumber(out, body_.size());
      out.append("\r\n"sv);
    }
    if (!keep_alive) {
      out.append("Connection: close\r\n"sv);
    } else if (version == 10) {
      out.append("Connection: keep-alive\r\n"sv);
    }
    out.append("\r\n"sv);
  }
  // 1xx, 204 and 304 answers have no body and no length.
  bool HasBody() const { return !(status_ / 100 == 1 || status_ == 204 || status_ == 304); }

 private:
  void Remove(std::string_view name) {
    for (size_t at = 0; at < headers_.size();) {
      size_t end = headers_.find("\r\n", at) + 2;
      if (NameIs(std::string_view(headers_.data() + at, end - at), name)) {
        headers_.erase(at, end - at);
      } else {
        at = end;
      }
    }
  }

  // A bit per header name added, by first letter and length, so that
  // setting a header not there yet (nearly always) skips the scan.
  static uint64_t Bit(std::string_view name) {
    if (name.empty()) return 1;
    return uint64_t{1} << ((static_cast<unsigned>(std::tolower(static_cast<unsigned char>(name[0]))) * 31 + name.size()) & 63);
  }
  bool MayHave(std::string_view name) const { return (names_ & Bit(name)) != 0; }

  Scratch& s_;
  std::string& headers_;
  std::string& body_;
  uint64_t& names_;
  int& status_;
};

// A complete answer to a request that could not be read, sent before the
// connection closes.
inline std::string ErrorAnswer(int status, std::string_view content_type, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  AppendNumber(out, static_cast<uint64_t>(status));
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  Append(out, " "sv, std::string_view(reason.data(), reason.size()), "\r\nContent-Type: "sv, content_type,
         "\r\nContent-Length: "sv);
  AppendNumber(out, body.size());
  Append(out, "\r\nConnection: close\r\n\r\n"sv, body);
  return out;
}

inline bool ExpectsContinue(const BeastMessage& req) {
  if (req.version() < 11) return false;
  auto it = req.find(bhttp::field::expect);
  return it != req.end() && beast::iequals(it->value(), "100-continue");
}

}  // namespace tav::entry::http
