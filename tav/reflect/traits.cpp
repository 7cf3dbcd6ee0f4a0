/*
 * Demangles a type's name into a malloc'd buffer freed on return, falling back to the raw name
 * when demangling fails.
 */
#include "tav/reflect/traits.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace tav::reflect {

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  if (status != 0 || name == nullptr) return type.name();
  return name.get();
}

}  // namespace tav::reflect
