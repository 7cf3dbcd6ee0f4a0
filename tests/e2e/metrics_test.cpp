// "/metrics" of the real binary: well-formed text with every family an
// operator's dashboards read, and counters that move with what they count.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tav/entry/cli/testing.h"
#include "tav/metrics/exposition_check.h"
#include "tests/e2e/node.h"
#include "tests/e2e/process.h"
#include "tests/e2e/served.h"
#include "zelt/message.h"

namespace e2e {
namespace {

using tav::metrics::ParseScrape;
using tav::metrics::Scrape;
using tav::entry::cli::testing::FrameClient;

// Fetches and parses one scrape, checking the content type on the way. Each call is itself an HTTP
// request to the server under test. If parsing fails, the test is marked failed and gets an empty
// Scrape, so later lookups find nothing but do not crash. The error text is read only on failure,
// because gtest evaluates the streamed message only then.
Scrape Scraped(Served& s) {
  const std::string answer = HttpRequest(s.port(), "GET", "/metrics");
  EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << answer;
  auto scrape = ParseScrape(BodyOf(answer));
  EXPECT_TRUE(scrape) << scrape.error().text();
  return scrape ? *scrape : Scrape{};
}

TEST(MetricsTest, EveryFamilyIsWellFormedAndTyped) {
  Served s("");
  ASSERT_TRUE(s.started());
  const Scrape scrape = Scraped(s);
  struct Case {
    const char* name;
    const char* type;
  };
  // Histograms are listed by family name, without the suffixes their samples carry, such as
  // _count.
  const Case cases[] = {
      {"zelt_udp_datagrams_received_total", "counter"},  {"zelt_udp_pings_handled_total", "counter"},
      {"zelt_udp_decode_failures_total", "counter"},     {"zelt_udp_unknown_messages_total", "counter"},
      {"zelt_events_queued_total", "counter"},           {"zelt_events_sent_total", "counter"},
      {"zelt_event_send_errors_total", "counter"},       {"zelt_events_dropped_total", "counter"},
      {"zelt_event_queue_depth", "gauge"},               {"zelt_sweep_duration_seconds", "histogram"},
      {"zelt_sweep_nodes_marked_unavailable_total", "counter"}, {"zelt_nodes", "gauge"},
      {"zelt_relay_long_polls_waiting", "gauge"},        {"tav_http_requests_total", "counter"},
      {"tav_http_request_duration_seconds", "histogram"}, {"tav_gateway_connections", "gauge"},
      {"tav_gateway_connections_accepted_total", "counter"}, {"tav_gateway_accepting", "gauge"},
      {"tav_gateway_accept_failures_total", "counter"},  {"tav_commands_total", "counter"},
      {"process_cpu_seconds_total", "counter"},          {"process_resident_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},                     {"process_start_time_seconds", "gauge"},
  };
  for (const Case& c : cases) {
    const auto* family = scrape.Find(c.name);
    // Must be an ASSERT: the two checks after it dereference family.
    ASSERT_NE(family, nullptr) << c.name;
    EXPECT_EQ(family->type, c.type) << c.name;
    EXPECT_FALSE(family->help.empty()) << c.name;
  }
  // Nodes by state and admission, zeros included, for the configured namespace.
  EXPECT_EQ(scrape.Value("zelt_nodes", {{"namespace", "office"}, {"state", "available"}, {"active", "1"}}), 0);
}

// One small run: a registration, a command, a ping, a junk datagram, and
// what each of them counts.
TEST(MetricsTest, CountersMoveWithWhatTheyCount) {
  Served s("");
  ASSERT_TRUE(s.started());
  ASSERT_NE(s.Post("/namespace/office/register", R"({"id":"n1","hostname":"one"})").find("\"code\":0"),
            std::string::npos);
  FrameClient operatorShell(static_cast<uint16_t>(s.port()));
  // The commands share one connection, and "use office" comes first because "node active n1" names
  // no namespace itself.
  EXPECT_EQ(operatorShell.Command("use office"), "OK");
  EXPECT_EQ(operatorShell.Command("node active n1"), "OK");
  // Fails on purpose, to give the command counter its "error" outcome.
  EXPECT_EQ(operatorShell.Command("node info nobody"), "ERROR(4202): node nobody not found");

  // The key has to be derived from the server's own secret, or the ping would count as a decode
  // failure and upset the totals below.
  UdpNode node(s.udp(), zelt::DeriveKey(kSecret));
  ASSERT_TRUE(node.Ping("n1", "office"));
  // Receiving this event shows that the server has begun acting on the node, before the junk is
  // sent from a different socket.
  ASSERT_TRUE(node.WaitEvent("update", "n1"));  // its own announcement
  const int junk = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(s.udp()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(junk, "junk", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  close(junk);
  // UDP gives no reply to wait for, so the junk's arrival is seen by polling its counter. The
  // repeated scrapes do not disturb the cases below, which select HTTP requests by the register
  // route.
  ASSERT_TRUE(testkit::Eventually([&] {
    return Scraped(s).Value("zelt_udp_decode_failures_total").value_or(0) == 1;
  }));

  // Taken after the poll has succeeded, so that one consistent scrape serves all the checks that
  // follow.
  const Scrape scrape = Scraped(s);
  struct Case {
    const char* name;
    tav::metrics::ScrapedLabels labels;
    double want;
  };
  // Two datagrams were sent, one ping and one junk: 2 received, 1 handled, 1 not decoded. The node
  // counts as available and active because it was both admitted and pinged. The routes and
  // commands are labelled by pattern, with :namespace or :id in place of the real name, so n1 and
  // nobody do not appear.
  const Case cases[] = {
      {"zelt_udp_datagrams_received_total", {}, 2},
      {"zelt_udp_pings_handled_total", {}, 1},
      {"zelt_udp_decode_failures_total", {}, 1},
      {"zelt_nodes", {{"namespace", "office"}, {"state", "available"}, {"active", "1"}}, 1},
      {"tav_http_requests_total", {{"route", "/namespace/:namespace/register"}, {"method", "POST"}, {"status", "200"}}, 1},
      {"tav_commands_total", {{"command", "/node/active/:id"}, {"outcome", "ok"}}, 1},
      {"tav_commands_total", {{"command", "/node/info/:id"}, {"outcome", "error"}}, 1},
  };
  // Value gives an optional, so a sample that is absent fails the comparison instead of passing as
  // zero.
  for (const Case& c : cases) EXPECT_EQ(scrape.Value(c.name, c.labels), c.want) << c.name;
  // The admission and the ping each announced the node to the namespace.
  EXPECT_GE(scrape.Value("zelt_events_queued_total").value_or(0), 1);
  // A lower bound only: the node has received at least one event, but the exact number sent is not
  // pinned.
  EXPECT_GE(scrape.Value("zelt_events_sent_total").value_or(0), 1);
  // The _count sample of a histogram is its number of observations, here the single registration.
  EXPECT_EQ(scrape.Value("tav_http_request_duration_seconds_count", {{"route", "/namespace/:namespace/register"}}), 1);
}

}  // namespace
}  // namespace e2e
