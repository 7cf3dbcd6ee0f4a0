/*
 * Holds the state of a command and writes its answer. Error and success both end in send, which
 * appends a reply frame to the buffer reply_ points to and fails when there is none. reset clears
 * that pointer, so a buffer must be set again before the next answer.
 */
#include "tav/entry/cli/context.h"

#include <mutex>

#include "tav/entry/cli/frame.h"
#include "tav/value.h"

namespace tav::entry::cli {

void Context::reset(int64_t id, std::string remote) {
  Id = id;
  seq_ = 0;
  type_ = 0;
  cancellation_ = Cancellation::Background();
  params_.clear();
  args_.clear();
  line_.clear();
  remote_ = std::move(remote);
  reply_ = nullptr;
  closeAfterReply_ = false;
  // The lock covers only the variables; the fields above are written without it, so no other
  // thread may use the context during a reset.
  std::unique_lock lock(locker_);
  variables_.clear();
}

// An index past the end gives an empty string, just like an empty argument.
std::string Context::Argument(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

std::string Context::Param(const std::string& name) {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

Status Context::Error(int code, const std::string& reason) { return send(FrameCommand, code, reason, nullptr); }

Status Context::success(const AnyValue* value) { return send(type_, 0, "", value); }

Status Context::bind(const AnyTarget&) { return Fail("a command has no body to bind"); }

void Context::SetValue(const std::string& key, std::any value) {
  std::unique_lock lock(locker_);
  variables_[key] = std::move(value);
}

std::optional<std::any> Context::GetValue(const std::string& key) const {
  std::shared_lock lock(locker_);
  auto it = variables_.find(key);
  if (it == variables_.end()) return std::nullopt;
  // Returns a copy made under the lock.
  return it->second;
}

Status Context::send(uint8_t type, int code, const std::string& reason, const AnyValue* value) {
  if (reply_ == nullptr) return Fail("no request to answer");
  // Zero and negative codes count as success, and their reason is ignored.
  if (code > 0) {
    answeredError_ = true;
    AppendErrorReply(*reply_, type, seq_, code, reason);
    return {};
  }
  if (value == nullptr) {
    AppendReply(*reply_, type, seq_, "OK");
    return {};
  }
  // A result that cannot be rendered sends nothing: the client's wait
  // for the answer ends at its timeout.
  Result<std::string> text = value->Text();
  if (!text) return std::unexpected(text.error());
  AppendReply(*reply_, type, seq_, *text);
  return {};
}

}  // namespace tav::entry::cli
