// The request context handed to every HTTP handler. It also serves as the
// host's shared handler Context, so one handler can serve HTTP and commands.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "tav/entry/http/router/router.h"
#include "tav/entry/http/types.h"
#include "tav/reflect/json_writer.h"
#include "tav/service.h"

namespace tav::entry::http {

class Context final : public tav::Context {
 public:
  // Makes this context serve one request.
  void reset(const Request& req, Response& res, const router::Params& params);

  // The route parameter when the route has one (even empty), else the
  // query value when not empty, else the form value; empty when none.
  std::string Param(const std::string& name) override;
  // The first value of name in the URL's query, or empty text.
  std::string Query(const std::string& name) const;
  // The client's address: the first public address named by the proxy
  // headers, else their last piece, else the peer's address.
  std::string RealIp() const;
  Status Error(int code, const std::string& reason) override;
  // Records the status a failure would carry; no reply uses it.
  void SetStatus(int code) { statusCode = code; }
  int StatusCode() const { return statusCode; }

  const Request& request() const { return *req_; }
  Response& response() { return *res_; }

  // Hands the rest of the request to a coroutine: the handler calls Defer
  // and returns, the session runs work on the connection's executor and
  // writes the response once it completes. work must hold by value all it
  // needs: this context serves another request once the handler returns.
  using Deferred = Response::Deferred;
  void Defer(Deferred work) { deferred_ = std::move(work); }
  // The work a handler deferred, taken once.
  Deferred TakeDeferred() { return std::exchange(deferred_, nullptr); }
  // The request's cancellation context: cancelled when the connection
  // closes or the service shuts down. Made on first use.
  tav::CancellationPtr RequestCancellation() const { return res_ ? res_->RequestCancellation() : nullptr; }

 protected:
  tav::Status success(const AnyValue* value) override;
  tav::Status bind(const AnyTarget& target) override;

 private:

  const Request* req_ = nullptr;
  Response* res_ = nullptr;
  std::map<std::string, std::string, std::less<>> params_;
  std::optional<Values> form_;
  int statusCode = 200;
  Deferred deferred_;
};

// Whether answers to request are indented, for people reading them: the
// client is curl.
bool Indented(const Request& request);

// Writes the reply envelope {"code":..,"reason":..,"data":..} and a line
// feed as w's body: "reason" left out when empty, "data" when null. With
// contentType, the answer is labelled application/json.
void WriteEnvelope(Response& w, int code, std::string_view reason, const AnyValue* data,
                   reflect::JsonOptions options, bool contentType = true);
// The same envelope as text, for answers written outside a response.
std::string EnvelopeText(int code, std::string_view reason, reflect::JsonOptions options = {});

// The headers RealIp consults, in order.
inline constexpr std::string_view kRealIpHeaders[] = {"Cf-Connecting-Ip", "True-Client-IP", "X-Forwarded-For",
                                                      "X-Real-Ip"};

// RealIp's rule over one header value (or peer host): the first piece but
// the last that is a public address, else the last piece trimmed.
std::string PickRealIp(std::string_view value);

// The host part of "host:port" or "[v6]:port"; empty when it does not split.
std::string HostOf(std::string_view addr);

}  // namespace tav::entry::http
