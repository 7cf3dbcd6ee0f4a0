#include "tav/reflect/json_reader.h"

#include <algorithm>
#include <iterator>

#include "tav/reflect/json_writer.h"

namespace tav::reflect {
namespace {

// An iterator over the source that publishes how many bytes the parser has
// taken, so that SAX events can be placed in the text.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char* begin, std::size_t* taken)
      : at_(at), begin_(begin), taken_(taken) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *taken_ = static_cast<std::size_t>(at_ - begin_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char* begin_;
  std::size_t* taken_;
};

using SaxError = nlohmann::detail::exception;

// Builds the value with the library's DOM builder, refusing deep nesting
// (the value is later copied and destroyed recursively) and keeping the
// first parse error.
class DomBuilder {
 public:
  explicit DomBuilder(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return Deeper() && dom_.start_object(n); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string&, const SaxError& error) {
    error_position_ = position;
    error_message_ = error.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  std::size_t error_position() const { return error_position_; }
  const std::string& error_message() const { return error_message_; }

 private:
  bool Deeper() {
    if (++depth_ <= kMaxJsonDepth) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::size_t error_position_ = 0;
  std::string error_message_;
};

// The library's message without its "[json.exception...] parse error at
// line L, column C: " preamble.
std::string ReaderMessage(const std::string& what) {
  const std::size_t colon = what.find(": ");
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::unexpected<Error> SyntaxError(std::size_t offset, const std::string& message) {
  return std::unexpected(
      Error("syntax error: offset=" + std::to_string(offset) + ", error=" + message));
}

// Finds where the value at a path ends in the source (just after its
// opening bracket for containers). A key given twice is found at its last
// occurrence, the one the parsed value holds.
class Locator {
 public:
  Locator(std::span<const detail::JsonStep> target, std::string_view source,
          const std::size_t* taken)
      : target_(target), source_(source), taken_(taken) {}

  bool null() { return Scalar(); }
  bool boolean(bool) { return Scalar(); }
  bool number_integer(Json::number_integer_t) { return Number(); }
  bool number_unsigned(Json::number_unsigned_t) { return Number(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return Number(); }
  bool string(Json::string_t&) { return Scalar(); }
  bool binary(Json::binary_t&) { return Scalar(); }
  bool start_object(std::size_t) { return Open(false); }
  bool key(Json::string_t& key) {
    frames_.back().key = key;
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(true); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const SaxError&) { return false; }

  std::size_t offset() const { return offset_; }

 private:
  struct Frame {
    bool array = false;
    std::size_t next_index = 0;
    std::string key = {};
  };

  // Called for each value before it is entered: is this the one we look for?
  bool AtTarget() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().next_index;
    if (frames_.size() != target_.size()) return false;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      const Frame& frame = frames_[i];
      const detail::JsonStep& step = target_[i];
      if (frame.array ? !step.is_index || step.index != frame.next_index - 1
                      : step.is_index || step.key != frame.key) {
        return false;
      }
    }
    return true;
  }
  bool Scalar() {
    if (AtTarget()) offset_ = *taken_;
    return true;
  }
  // The lexer reads one byte past a number unless the number ends the text.
  bool Number() {
    if (AtTarget()) {
      const bool at_end = *taken_ == source_.size() && !source_.empty() &&
                          source_.back() >= '0' && source_.back() <= '9';
      offset_ = at_end ? *taken_ : *taken_ - 1;
    }
    return true;
  }
  bool Open(bool array) {
    if (AtTarget()) offset_ = *taken_;
    frames_.push_back(Frame{.array = array});
    return true;
  }
  bool Close() {
    frames_.pop_back();
    return true;
  }

  std::span<const detail::JsonStep> target_;
  std::string_view source_;
  const std::size_t* taken_;
  std::vector<Frame> frames_;
  std::size_t offset_ = 0;
};

const char* KindWord(const Json& json) {
  switch (json.type()) {
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace

Result<Json> ParseJsonValue(std::string_view text) {
  Json root;
  DomBuilder builder(root);
  std::size_t taken = 0;
  const CountingIterator first(text.data(), text.data(), &taken);
  const CountingIterator last(text.data() + text.size(), text.data(), &taken);
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json,
                         /*strict=*/false);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (ok) return root;
  if (builder.too_deep()) return SyntaxError(taken, "exceeded max depth");
  if (builder.error_position() > text.size()) {
    const bool blank = std::ranges::all_of(text, IsJsonSpace);
    return Fail(blank ? "EOF" : "unexpected EOF");
  }
  return SyntaxError(builder.error_position(), ReaderMessage(builder.error_message()));
}

namespace detail {

int FindJsonKey(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i].empty() && keys[i] == key) return static_cast<int>(i);
  }
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].empty() || keys[i].size() != key.size()) continue;
    if (std::ranges::equal(keys[i], key, {}, lower, lower)) return static_cast<int>(i);
  }
  return -1;
}

std::unexpected<Error> JsonDecoder::Mismatch(std::string expected, const Json& json,
                                              bool with_value) const {
  std::string got = KindWord(json);
  if (with_value) {
    got += ' ';
    if (json.is_number_unsigned()) {
      got += std::to_string(json.get<std::uint64_t>());
    } else if (json.is_number_integer()) {
      got += std::to_string(json.get<std::int64_t>());
    } else {
      JsonWriter(got).Float64(json.get<double>());
    }
  }
  std::size_t taken = 0;
  Locator locator(steps_, source_, &taken);
  const CountingIterator first(source_.data(), source_.data(), &taken);
  const CountingIterator last(source_.data() + source_.size(), source_.data(), &taken);
  Json::sax_parse(first, last, &locator, nlohmann::detail::input_format_t::json, false);

  std::string path;
  for (std::string_view field : fields_) {
    if (field.empty()) continue;  // array elements add no name
    if (!path.empty()) path += '.';
    path += field;
  }
  return std::unexpected(Error("unmarshal type error: expected=" + expected + ", got=" + got +
                               ", field=" + path + ", offset=" + std::to_string(locator.offset())));
}

}  // namespace detail
}  // namespace tav::reflect
