// The command context: one per command connection. It carries the request
// being answered (its words, parameters and cancellation) and values that
// live as long as the connection; handlers answer through it, and the
// answer's frames collect in the connection's reply buffer.
#pragma once

#include <any>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tav/context.h"
#include "tav/service.h"

namespace tav::entry::cli {

class Server;

class Context final : public tav::Context {
 public:
  // The connection's id, from the server's counter.
  int64_t Id = 0;

  // The i-th word after the command's path; empty when there is none.
  std::string Argument(size_t i) const;
  // The named parameter's value; empty when there is none.
  std::string Param(const std::string& name) override;
  // The words after the command's path.
  const std::vector<std::string>& Arguments() const { return args_; }
  // Cancelled at the request's deadline (the client's timeout) or when the
  // service stops.
  const CancellationPtr& CommandCancellation() const { return cancellation_; }
  // The command line being run, as the client sent it.
  const std::string& Line() const { return line_; }
  // The client's address, host:port ([v6]:port).
  const std::string& RemoteAddr() const { return remote_; }

  Status Error(int code, const std::string& reason) override;

  // Values that live as long as the connection, never shared with another.
  void SetValue(const std::string& key, std::any value);
  std::optional<std::any> GetValue(const std::string& key) const;

  // Closes the connection once the answer has gone out.
  void Close() { closeAfterReply_ = true; }

 protected:
  Status success(const AnyValue* value) override;
  // Commands carry no body to bind.
  Status bind(const AnyTarget& target) override;

 private:
  friend class Server;
  // Makes the context serve a new connection.
  void reset(int64_t id, std::string remote);
  // Appends the answer to the request being served: an error reply when
  // code > 0, otherwise the rendered payload cut into frames.
  Status send(uint8_t type, int code, const std::string& reason, const AnyValue* value);

  uint16_t seq_ = 0;
  uint8_t type_ = 0;
  CancellationPtr cancellation_;
  std::map<std::string, std::string> params_;
  std::vector<std::string> args_;
  std::string line_;
  std::string remote_;
  std::string* reply_ = nullptr;  // the connection's reply buffer
  bool closeAfterReply_ = false;
  bool answeredError_ = false;  // the command answered with an error
  mutable std::shared_mutex locker_;  // guards variables_
  std::map<std::string, std::any> variables_;
};

}  // namespace tav::entry::cli
