// What the HTTP service's handlers, and its router, see of a request and
// its answer. The protocol engine's types stay behind these interfaces, in
// session.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tav/entry/http/bind_request.h"
#include "tav/context.h"

namespace tav::entry::http {

class RouteMetrics;

class Request {
 public:
  virtual ~Request() = default;
  virtual std::string_view Method() const = 0;
  // The URL path in decoded form (percent escapes resolved).
  virtual std::string_view Path() const = 0;
  // The query text after "?", still encoded; empty when there is none.
  virtual std::string_view RawQuery() const = 0;
  // The header's value; the lines of a repeated header joined by ", ".
  virtual std::optional<std::string_view> Header(std::string_view name) const = 0;
  // The request target as sent: path and query, still escaped.
  virtual std::string_view Target() const = 0;
  virtual std::string_view Body() const = 0;
  // The declared body length; nullopt when chunked.
  virtual std::optional<uint64_t> ContentLength() const = 0;
  // The peer's address, "203.0.113.7:999" or "[2001:db8::7]:999".
  virtual std::string_view RemoteAddr() const = 0;
  // The address the connection was accepted on, in the same form.
  virtual std::string_view LocalAddr() const = 0;

  // The parts the binder reads; views into this request.
  BindRequest ForBind() const {
    auto ct = Header("Content-Type");
    return {Method(), ct.value_or(std::string_view()), RawQuery(), Body(), ContentLength()};
  }
};

// The answer being built. Headers are set before WriteHeader; a handler that
// writes nothing at all leaves the service to answer 200 with an empty body.
class Response {
 public:
  virtual ~Response() = default;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view body) = 0;
  // Adds a value to a header that may have several.
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;
  virtual std::optional<std::string> GetHeader(std::string_view name) const = 0;
  // The status written, 0 while none is.
  virtual int Status() const = 0;

  // Work that finishes the answer after the handler has returned.
  using Deferred = std::function<boost::asio::awaitable<void>(Response&)>;
  // Takes work to run before the answer is sent; false when this response
  // cannot run it (it is then left in work).
  virtual bool Defer(Deferred& work) {
    (void)work;
    return false;
  }
  // Cancelled when the client goes away or the service stops; null when
  // this response does not track either.
  virtual tav::CancellationPtr RequestCancellation() { return nullptr; }
  // Counts the answer into the route's metrics once it is written.
  virtual void CountAs(RouteMetrics* metrics) { (void)metrics; }
};

}  // namespace tav::entry::http
