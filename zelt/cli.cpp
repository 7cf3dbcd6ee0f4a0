// The operator commands.
#include "zelt/cli.h"

#include <any>

#include "tav/entry/cli/server.h"
#include "tav/pkg/log/log.h"
#include "tav/value.h"
#include "zelt/api.h"
#include "zelt/relay.h"
#include "zelt/server.h"

namespace zelt {

using tav::entry::cli::Context;

namespace {

// The key of the namespace chosen on a connection.
constexpr const char* kNamespaceKey = "ns";

}  // namespace

void OperatorCommands::Register(tav::entry::cli::Server& command) {
  // Turns a member function pointer into a handler. The handlers keep this object's address, so it
  // must live as long as the command service may call them.
  auto bind = [this](tav::Status (OperatorCommands::*h)(Context&)) {
    return [this, h](Context& ctx) { return (this->*h)(ctx); };
  };
  // The help listing groups commands by their first word, in the order the words first appear. So
  // "node info", registered after "relay list", is still shown right after "node list". The names
  // after a colon are what the handlers read back with ctx.Param.
  command.Handle("/use/:namespace", "Use another namespace", bind(&OperatorCommands::doUseNamespace));
  command.Handle("/namespace/list", "List namespaces", bind(&OperatorCommands::doListNamespaces));
  command.Handle("/node/list", "List namespace node", bind(&OperatorCommands::doListNamespaceNodes));
  command.Handle("/route/list", "List namespace route", bind(&OperatorCommands::doListNamespaceRoutes));
  command.Handle("/relay/list", "List relay servers", bind(&OperatorCommands::doListRelays));
  command.Handle("/node/info/:id", "Show namespace node information", bind(&OperatorCommands::doNamespaceNodeInfo));
  command.Handle("/node/active/:id", "Active namespace node", bind(&OperatorCommands::doActiveNamespaceNode));
  command.Handle("/node/inactive/:id", "Inactive namespace node", bind(&OperatorCommands::doInactiveNamespaceNode));
  command.Handle("/node/delete/:id", "Delete namespace node", bind(&OperatorCommands::doDeleteNamespaceNode));
}

// Looks the name up again for each command instead of keeping the namespace on the connection. No
// choice yet, a value of another type and a name the server does not know all end in the same
// refusal. The pointer form of any_cast gives null on a wrong type where the other form would
// throw.
tav::Result<std::shared_ptr<Namespace>> OperatorCommands::namespaceInUse(Context& ctx) {
  auto chosen = ctx.GetValue(kNamespaceKey);
  const auto* name = chosen ? std::any_cast<std::string>(&*chosen) : nullptr;
  auto ns = name ? server_.getNamespace(*name) : nullptr;
  if (!ns) return tav::Fail("use namespace first");
  return ns;
}

// The shared pointer keeps the record alive for the rest of the command, even if the namespace
// drops it meanwhile.
tav::Result<std::shared_ptr<Node>> OperatorCommands::node(Context& ctx, const Namespace& ns) {
  const std::string id = ctx.Param("id");
  auto n = ns.GetNode(id);
  if (!n) return tav::Fail("node " + id + " not found");
  return n;
}

// Code 0 means success, and reason is then ignored. Refusals are logged as well: code 4202 with
// "node ghost not found" gives the outcome "ERROR(4202): node ghost not found".
tav::Status OperatorCommands::audited(Context& ctx, int code, const std::string& reason) {
  const std::string outcome = code == 0 ? "OK" : "ERROR(" + std::to_string(code) + "): " + reason;
  tav::log::Infof("operator %s: %s: %s", ctx.RemoteAddr(), ctx.Line(), outcome);
  return code == 0 ? ctx.Success() : ctx.Error(code, reason);
}

tav::Status OperatorCommands::doUseNamespace(Context& ctx) {
  const std::string name = ctx.Param("namespace");
  // A name that is not served leaves the earlier choice in place.
  if (!server_.getNamespace(name)) return ctx.Error(kCodeNotFound, "namespace not found");
  // Kept as a std::string because namespaceInUse casts to exactly that type.
  ctx.SetValue(kNamespaceKey, name);
  return ctx.Success();
}

// Needs no chosen namespace. The map's keys are dropped and only the namespaces are handed over.
tav::Status OperatorCommands::doListNamespaces(Context& ctx) {
  std::vector<std::shared_ptr<Namespace>> list;
  for (const auto& [name, ns] : server_.Namespaces()) list.push_back(ns);
  return ctx.Success(list);
}

tav::Status OperatorCommands::doListNamespaceNodes(Context& ctx) {
  auto ns = namespaceInUse(ctx);
  if (!ns) return ctx.Error(kCodeNodeRejected, ns.error().text());
  // Copies taken under the namespace's lock: pings change the records.
  return ctx.Success((*ns)->CopyNodes());
}

tav::Status OperatorCommands::doListNamespaceRoutes(Context& ctx) {
  auto ns = namespaceInUse(ctx);
  if (!ns) return ctx.Error(kCodeNodeRejected, ns.error().text());
  return ctx.Success((*ns)->GetNodeValues());
}

tav::Status OperatorCommands::doListRelays(Context& ctx) { return ctx.Success(server_.Relays()->getRelayPeerInfos()); }

tav::Status OperatorCommands::doNamespaceNodeInfo(Context& ctx) {
  auto ns = namespaceInUse(ctx);
  if (!ns) return ctx.Error(kCodeNodeRejected, ns.error().text());
  auto n = node(ctx, **ns);
  if (!n) return ctx.Error(kCodeNodeRejected, n.error().text());
  const Node copy(**n);
  return ctx.Success(copy);
}

// Works in three steps: set the flag, store the record, then note the change and tell the others.
// The announcement comes last, so nodes hear only of a change the store call accepted.
tav::Status OperatorCommands::doActiveNamespaceNode(Context& ctx) {
  auto ns = namespaceInUse(ctx);
  if (!ns) return audited(ctx, kCodeNodeRejected, ns.error().text());
  auto n = node(ctx, **ns);
  if (!n) return audited(ctx, kCodeNodeRejected, n.error().text());
  uint8_t was = 0;
  {
    std::lock_guard lock((*n)->locker);
    // Remembers the old flag for the failure path: a node that was already active stays at 1 when
    // storing fails, and one at 0 goes back to 0. The lock ends with this block, so a slow store
    // does not hold up others who need the record.
    was = std::exchange((*n)->Active, uint8_t{1});
  }
  if (tav::Status st = server_.StoreNode(**ns, **n); !st) {
    // Takes the flag back and returns before the change is noted or announced.
    std::lock_guard lock((*n)->locker);
    (*n)->Active = was;
    return audited(ctx, kCodeStoreUnavailable, "store unavailable: " + st.error().text());
  }
  (*ns)->NoteChange();
  // The others hear of everyone again; the node itself at its next ping.
  server_.issueNamespaceState(**ns, n->get());
  return audited(ctx, 0, "");
}

// The server does the whole change here, so a failure it returns is answered as an unavailable
// store.
tav::Status OperatorCommands::doInactiveNamespaceNode(Context& ctx) {
  auto ns = namespaceInUse(ctx);
  if (!ns) return audited(ctx, kCodeNodeRejected, ns.error().text());
  auto n = node(ctx, **ns);
  if (!n) return audited(ctx, kCodeNodeRejected, n.error().text());
  if (tav::Status st = server_.inactiveNamespaceNode(**ns, **n); !st) {
    return audited(ctx, kCodeStoreUnavailable, "store unavailable: " + st.error().text());
  }
  return audited(ctx, 0, "");
}

tav::Status OperatorCommands::doDeleteNamespaceNode(Context& ctx) {
  auto ns = namespaceInUse(ctx);
  if (!ns) return audited(ctx, kCodeNodeRejected, ns.error().text());
  auto n = node(ctx, **ns);
  if (!n) return audited(ctx, kCodeNodeRejected, n.error().text());
  if (tav::Status st = server_.deleteNamespaceNode(**ns, *n); !st) {
    // A failed delete has two readings. When the server acknowledges writes it is reported as a
    // store failure; otherwise the server's own text goes out under the code for a rejected node.
    if (server_.AcknowledgesWrites()) {
      return audited(ctx, kCodeStoreUnavailable, "store unavailable: " + st.error().text());
    }
    return audited(ctx, kCodeNodeRejected, st.error().text());
  }
  return audited(ctx, 0, "");
}

// ---- registration ----

void Server::commands(tav::entry::cli::Server* command, const Access& access) {
  // Without a command service there is nothing to register, and operators_ stays unset.
  if (command == nullptr) return;
  // The operator's surface: this machine and the admin networks only.
  command->SetAuthorizer([access](const boost::asio::ip::tcp::endpoint& remote,
                                  const boost::asio::ip::tcp::endpoint& local) {
    // The authorizer holds its own copy of access, so it does not depend on the caller's object
    // after this method returns.
    return access.IsOperatorAddress(remote.address().to_string(), local.address().to_string());
  });
  // Kept in a member, not a local, because the handlers registered next point into this object.
  operators_ = std::make_unique<OperatorCommands>(*this);
  operators_->Register(*command);
}

}  // namespace zelt
