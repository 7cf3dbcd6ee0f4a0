// The coordination server's HTTP API.
#include "zelt/server.h"

namespace zelt {

void Server::routes() {}

}  // namespace zelt
