// zelt: the coordination server of an overlay IPv4 network.
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "tav/flags.h"
#include "tav/instance.h"
#include "zelt/config/config.h"
#include "zelt/server.h"
#include "zelt/version/version.h"

namespace {

// The application name handed to the host; its short name is "zelt".
constexpr const char* kModulePath = "zelt.dev/zelt";

}  // namespace

int main(int argc, char** argv) {
  auto& flags = tav::flags::CommandLine();
  bool* show_version = flags.Bool("version", false, "show version and exit");
  std::string* config_file = flags.String("config", "", "Config filename");
  tav::flags::ParseOrExit(argc, argv);

  if (*show_version) {
    std::printf("%s version: %s (built at %s)\n", "zelt", zelt::version::Version, zelt::version::BuildDate);
    return 0;
  }

  zelt::config::Config cfg = zelt::config::New();
  if (!config_file->empty()) {
    std::ifstream in(*config_file, std::ios::binary);
    std::stringstream text;
    // An unreadable file leaves the defaults in place, without a word.
    if (in && (text << in.rdbuf())) {
      if (auto st = zelt::config::Parse(text.str(), cfg); !st) {
        std::printf("%s\n", st.error().text().c_str());
        return 1;
      }
    }
  }

  auto server = std::make_shared<zelt::Server>(std::move(cfg));
  tav::Init({tav::WithName(kModulePath, zelt::version::Version), tav::WithServer(server)});
  if (auto st = tav::App().Run(); !st) {
    std::printf("%s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
