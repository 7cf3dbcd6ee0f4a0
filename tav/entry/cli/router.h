// The command tree: commands registered by path ("/node/info/:id"), found
// by the words of a command line, completed word by word and listed by
// "help". A path segment "-" is reached by the word "app".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tav/error.h"

namespace tav::entry::cli {

class Context;
using HandleFunc = std::function<Status(Context&)>;
using Middleware = std::function<HandleFunc(HandleFunc)>;

struct Command {
  std::string Path;  // as registered
  HandleFunc Handle;
  std::string Description;
  bool Inline = false;  // never blocks: runs on the connection's own thread
};

// One node of the tree; the root has an empty name.
class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers command at path. A path that already has a command, or that
  // passes through one, is a programming error: the message is logged and
  // the process ends.
  void Handle(std::string_view path, Command command);
  // Handle's registration, returning its error instead.
  Status Add(std::string_view path, Command command);

  // The node the words lead to, with the words left over; "not found"
  // when that node has no command.
  struct Found {
    const Router* node = nullptr;
    std::span<const std::string> rest;
  };
  Result<Found> Lookup(std::span<const std::string> words) const;
  // Whole candidate lines for the words typed so far.
  std::vector<std::string> Completer(std::span<const std::string> words) const;
  // "Usage: node info {id}"; empty for the root.
  std::string Usage() const;
  // The help listing: a line per command, paths padded to a common width.
  std::string String() const;

  const Router* getChildren(std::string_view name) const;
  const std::optional<Command>& command() const { return command_; }
  const std::vector<std::string>& params() const { return params_; }
  // The path's words joined by spaces ("node info").
  std::string PathText() const;

 private:
  Router* child(std::string_view name);
  void collect(std::vector<const Router*>& rows) const;

  std::string name_;
  std::vector<std::string> path_;
  std::vector<std::unique_ptr<Router>> children_;
  std::optional<Command> command_;
  std::vector<std::string> params_;
};

// The words of a line, split at runs of white space.
std::vector<std::string> SplitWords(std::string_view line);

}  // namespace tav::entry::cli
