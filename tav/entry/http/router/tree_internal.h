// Helpers shared by the tree's source files; not part of the router's
// interface.
#pragma once

#include <cstddef>
#include <string>

namespace tav::entry::http::router {

// Position of the static child starting with `c`. A plain scan: `indices`
// holds a few bytes, too few for a library search to pay off.
inline std::size_t childIndex(const std::string& indices, char c) {
  for (std::size_t k = 0; k < indices.size(); ++k) {
    if (indices[k] == c) return k;
  }
  return std::string::npos;
}

}  // namespace tav::entry::http::router
