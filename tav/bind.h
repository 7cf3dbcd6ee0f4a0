// Context::Bind for handlers that fill a record from a request: the one
// place where the binder, and with it the JSON reader, is compiled in.
#pragma once

#include "tav/entry/http/bind.h"
#include "tav/value.h"

namespace tav {

template <typename T>
AnyTarget::AnyTarget(T& target)
    : p_(&target), bind_([](void* p, const entry::http::BindRequest& r) {
        return entry::http::defaultBinder.Bind(static_cast<T*>(p), r);
      }) {}

template <typename T>
Status Context::Bind(T& target) {
  AnyTarget t(target);
  return bind(t);
}

}  // namespace tav
