// Values and targets handed across the handler Context, which serves both
// the HTTP and the command surface: each remembers, for its type, how it is
// written as JSON, how it is rendered as a command's reply text, and how it
// is filled from a request.
#pragma once

#include <string>

#include "tav/entry/cli/serialize.h"
#include "tav/entry/http/bind_request.h"
#include "tav/error.h"
#include "tav/reflect/json_writer.h"
#include "tav/service.h"

namespace tav {

// A value that renders itself as a reply's text offers Marshal().
template <typename T>
concept Marshaler = requires(const T& v) {
  { v.Marshal() } -> std::convertible_to<Result<std::string>>;
};

class AnyValue {
 public:
  template <typename T>
  explicit AnyValue(const T& value)
      : p_(&value),
        json_([](reflect::JsonWriter& w, const void* p) { w.Value(*static_cast<const T*>(p)); }),
        text_([](const void* p) -> Result<std::string> {
          const T& v = *static_cast<const T*>(p);
          if constexpr (Marshaler<T>) {
            return v.Marshal();
          } else {
            return entry::cli::serialize(v);
          }
        }) {}
  // Writes the value at the writer's current place and depth.
  void WriteJson(reflect::JsonWriter& w) const { json_(w, p_); }
  // The value as a command's reply text.
  Result<std::string> Text() const { return text_(p_); }

 private:
  const void* p_;
  void (*json_)(reflect::JsonWriter&, const void*);
  Result<std::string> (*text_)(const void*);
};

// The target of Context::Bind. Its constructor, and Context::Bind, are in
// tav/bind.h: only code that binds a body compiles the JSON reader.
class AnyTarget {
 public:
  template <typename T>
  explicit AnyTarget(T& target);
  Status Bind(const entry::http::BindRequest& request) const { return bind_(p_, request); }

 private:
  void* p_;
  Status (*bind_)(void*, const entry::http::BindRequest&);
};

template <typename T>
Status Context::Success(const T& value) {
  AnyValue v(value);
  return success(&v);
}

}  // namespace tav
