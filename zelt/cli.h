// The operator commands: choose a namespace for the connection, list
// namespaces, nodes, routes and relays, show a node, and admit, suspend or
// delete one. They run on the command service's workers, so they may wait
// for the store or for room in the event queue.
#pragma once

#include <memory>
#include <string>

#include "tav/error.h"

namespace tav::entry::cli {
class Context;
class Server;
}  // namespace tav::entry::cli

namespace zelt {

class Server;
class Namespace;
struct Node;

class OperatorCommands {
 public:
  explicit OperatorCommands(Server& server) : server_(server) {}

  // Registers the commands on command, in the order of the help listing.
  void Register(tav::entry::cli::Server& command);

  tav::Status doUseNamespace(tav::entry::cli::Context& ctx);
  tav::Status doListNamespaces(tav::entry::cli::Context& ctx);
  tav::Status doListNamespaceNodes(tav::entry::cli::Context& ctx);
  tav::Status doListNamespaceRoutes(tav::entry::cli::Context& ctx);
  tav::Status doListRelays(tav::entry::cli::Context& ctx);
  tav::Status doNamespaceNodeInfo(tav::entry::cli::Context& ctx);
  tav::Status doActiveNamespaceNode(tav::entry::cli::Context& ctx);
  tav::Status doInactiveNamespaceNode(tav::entry::cli::Context& ctx);
  tav::Status doDeleteNamespaceNode(tav::entry::cli::Context& ctx);

 private:
  // The namespace the connection uses, and the node the "id" parameter
  // names in it; the refusal's reason (code 4202) when there is none.
  tav::Result<std::shared_ptr<Namespace>> namespaceInUse(tav::entry::cli::Context& ctx);
  tav::Result<std::shared_ptr<Node>> node(tav::entry::cli::Context& ctx, const Namespace& ns);
  // Answers a command that changes state, and writes who did what to the
  // log: the operator's address, the command line and its outcome.
  tav::Status audited(tav::entry::cli::Context& ctx, int code, const std::string& reason);

  Server& server_;
};

}  // namespace zelt
