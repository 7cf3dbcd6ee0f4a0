// Kinds of value that the record walkers (JSON writer and reader, binder,
// renderer) tell apart, and the type names used in their error texts.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include <boost/describe/members.hpp>

#include "tav/bytes.h"

namespace tav::reflect {

// A byte string: written as Base64 text in JSON. An optional<Bytes> is a
// byte string that may be absent (null in JSON).
using tav::Bytes;

namespace detail {
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsSmartPointer : std::false_type {};
template <class T, class D> struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};
template <class T> struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsStdArray : std::false_type {};
template <class T, std::size_t N> struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T> struct IsAtomic : std::false_type {};
template <class T> struct IsAtomic<std::atomic<T>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A> struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
}  // namespace detail

template <class T> concept Optional = detail::IsOptional<T>::value;
template <class T> concept SmartPointer = detail::IsSmartPointer<T>::value;
// A value that may be absent: written as null when it is.
template <class T> concept Pointer = Optional<T> || SmartPointer<T>;
template <class T> concept Atomic = detail::IsAtomic<T>::value;
template <class T> concept Vector = detail::IsVector<T>::value;
template <class T> concept StdArray = detail::IsStdArray<T>::value;
template <class T> concept Map = detail::IsMap<T>::value;
template <class T>
concept ByteString = std::same_as<T, Bytes> || std::same_as<T, std::vector<std::byte>>;
// A described record: BOOST_DESCRIBE_STRUCT (or _CLASS) has listed its fields.
template <class T> concept Record = boost::describe::has_describe_members<T>::value;

template <class T> concept Character =
    std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;
// Numbers proper: bool and the character types are not integers here.
template <class T> concept Integer =
    std::integral<T> && !std::same_as<T, bool> && !Character<T>;

// The type a Pointer refers to.
template <class T> struct PointeeOf { using type = typename T::element_type; };
template <class T> struct PointeeOf<std::optional<T>> { using type = T; };
template <class T> using Pointee = typename PointeeOf<T>::type;

// Specialise to give a type whose namespace is not ours its JSON form:
//   static void Append(std::string& out, const T& value);      // writing
//   static tav::Status Parse(std::string_view json, T& value);  // reading
// Types of our own namespaces may instead have AppendJson / ParseJson free
// functions found by argument-dependent lookup.
template <class T>
struct JsonCodec;

// The demangled C++ name of a type, used for types without a short name.
std::string DemangledName(const std::type_info& type);

// The short type name used in error texts: bool, int8 ... int64, uint8 ...
// uint64, float32, float64, string, []byte, []T, [N]T, map[K]V, *T; other
// types by their C++ name.
template <class T>
std::string TypeName() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::same_as<U, bool>) {
    return "bool";
  } else if constexpr (Integer<U>) {
    return (std::is_signed_v<U> ? "int" : "uint") + std::to_string(8 * sizeof(U));
  } else if constexpr (std::same_as<U, float>) {
    return "float32";
  } else if constexpr (std::same_as<U, double>) {
    return "float64";
  } else if constexpr (std::same_as<U, std::string> || std::same_as<U, std::string_view>) {
    return "string";
  } else if constexpr (ByteString<U>) {
    return "[]byte";
  } else if constexpr (Atomic<U>) {
    return TypeName<typename U::value_type>();
  } else if constexpr (Pointer<U>) {
    return "*" + TypeName<Pointee<U>>();
  } else if constexpr (Vector<U>) {
    return "[]" + TypeName<typename U::value_type>();
  } else if constexpr (StdArray<U>) {
    return "[" + std::to_string(std::tuple_size_v<U>) + "]" + TypeName<typename U::value_type>();
  } else if constexpr (Map<U>) {
    return "map[" + TypeName<typename U::key_type>() + "]" + TypeName<typename U::mapped_type>();
  } else {
    return DemangledName(typeid(U));
  }
}

}  // namespace tav::reflect
