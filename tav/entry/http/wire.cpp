/*
 * Keeps one scratch pool per thread, so it needs no lock.
 */
#include "tav/entry/http/wire.h"

namespace tav::entry::http {

ScratchPool& ThisThreadsScratch() {
  thread_local ScratchPool pool;
  return pool;
}

}  // namespace tav::entry::http
