// The server's metric families. Counters kept by the loops are read at each
// scrape; tallies over the namespaces are made at scrape time, so nothing
// on the receive loop's path takes a lock for them.
#include <chrono>
#include <mutex>
#include <string>

#include "tav/metrics/metrics.h"
#include "zelt/relay.h"
#include "zelt/server.h"
#include "zelt/store/writer.h"

namespace zelt {
namespace {

// The liveness sweep of a small namespace takes microseconds; of thousands
// of nodes, milliseconds.
const std::vector<double> kSweepBounds = {0.00001, 0.0001, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5};

}  // namespace

// Adds the server's families to r. The callbacks capture this, so the server must outlive any
// scrape of r. Call it after the writer is set up, because writer_ is tested once here and its
// families are left out for good when it is null.
void Server::registerMetrics(tav::metrics::Registry& r) {
  const ServerCounters& c = counters_;
  r.AddCounterCallback("zelt_udp_datagrams_received_total", "Datagrams read from the UDP socket.",
                       c.datagramsReceived);
  r.AddCounterCallback("zelt_udp_pings_handled_total", "Pings applied to their node.", pingsHandled_);
  r.AddCounterCallback("zelt_udp_decode_failures_total", "Datagrams that failed to decipher or decode.",
                       c.decodeFailures);
  r.AddCounterCallback("zelt_udp_unknown_messages_total", "Datagrams that decoded to a message other than a ping.",
                       c.unknownMessages);

  r.AddCounterCallback("zelt_events_queued_total", "Events queued for the event loop.", c.eventsQueued);
  r.AddCounterCallback("zelt_events_sent_total", "Event datagrams sent, one per recipient.", c.eventsSent);
  r.AddCounterCallback("zelt_event_send_errors_total", "Event datagrams the socket refused.", c.eventSendErrors);
  r.AddCounterCallback("zelt_events_dropped_total", "Events given up because the server was stopping.",
                       c.eventsDropped);
  r.AddGaugeCallback("zelt_event_queue_depth", "Events waiting for the event loop.",
                     [this] { return static_cast<double>(EventQueueDepth()); });

  // The histogram stays in the registry and only its address is kept, so r must outlive the code
  // that records sweep times through sweepDuration_.
  sweepDuration_ = &r.AddHistogram("zelt_sweep_duration_seconds", "Time of one liveness sweep of every namespace.",
                                   kSweepBounds);
  r.AddCounterCallback("zelt_sweep_nodes_marked_unavailable_total",
                       "Admitted nodes the sweep found silent and marked unavailable.", c.nodesMarkedUnavailable);

  r.AddGaugeCallback("zelt_nodes", "Nodes per namespace, by state and admission.", {"namespace", "state", "active"},
                     [this](tav::metrics::Emitter& e) {
                       for (const auto& [name, ns] : namespaces_) {
                         // Every series of a namespace is written, zeros too.
                         for (const char* state : {"available", "unavailable"}) {
                           // Two states by two flags make four series per namespace. Writing zeros
                           // first keeps a series present when its last node moves to another
                           // state.
                           for (const char* active : {"0", "1"}) e.Add({name, state, active}, 0);
                         }
                         for (const auto& node : ns->GetNodes()) {
                           // State is atomic and is read without the node's lock, while Active
                           // needs it. The two values can therefore come from slightly different
                           // moments.
                           const bool available = node->State.load() == kNodeAvailable;
                           bool active;
                           {
                             // The lock covers just this one read and is released before the
                             // emitter is called, so a scrape holds up a node's other users only
                             // briefly.
                             std::lock_guard lock(node->locker);
                             active = node->Active != 0;
                           }
                           // Each node adds 1 to one of the four series set to zero above, so the
                           // tally relies on Add summing calls with equal labels.
                           e.Add({name, available ? "available" : "unavailable", active ? "1" : "0"}, 1);
                         }
                       }
                     });

  r.AddGaugeCallback("zelt_relay_long_polls_waiting", "Relay endpoint long polls waiting for a change.",
                     [this] { return relays_ ? static_cast<double>(relays_->Waiting()) : 0.0; });

  if (writer_) {
    // Each of these four callbacks takes its own GetStats result, so values within one scrape may
    // differ by a write or two.
    r.AddGaugeCallback("zelt_store_writer_queue_depth", "Keys waiting to be written to the store.",
                       [this] { return static_cast<double>(writer_->GetStats().pending); });
    r.AddCounterCallback("zelt_store_writes_total", "Writes the store took.",
                         [this] { return static_cast<double>(writer_->GetStats().written); });
    r.AddCounterCallback("zelt_store_write_failures_total", "Writes the store refused or did not answer.",
                         [this] { return static_cast<double>(writer_->GetStats().failures); });
    r.AddGaugeCallback("zelt_store_outage", "1 while writes to the store fail.",
                       [this] { return writer_->GetStats().outage ? 1.0 : 0.0; });
  }
}

}  // namespace zelt
