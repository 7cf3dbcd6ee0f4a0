#include "tav/reflect/json_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "tav/reflect/json_writer.h"

namespace tav::reflect {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::unexpected<Error> SyntaxError(std::size_t offset, const std::string& message) {
  return std::unexpected(
      Error("syntax error: offset=" + std::to_string(offset) + ", error=" + message));
}

// The parse error at position (past the end: the text ended too soon).
std::unexpected<Error> ParseFailure(std::string_view text, std::size_t position,
                                    const std::string& message) {
  if (position > text.size()) {
    const bool blank = std::ranges::all_of(text, IsJsonSpace);
    return Fail(blank ? "EOF" : "unexpected EOF");
  }
  return SyntaxError(position, message);
}

// ---- tokens ----
//
// The library's parser keeps, for its error texts, every byte it has read
// since the last string or number began: a long run of brackets, commas or
// blanks is a buffer as long. The reader therefore finds structure and
// blanks itself and hands only strings and numbers to the library's lexer,
// a fresh one for each, so that no buffer outlives a token. Plain tokens
// (ASCII strings without escapes, short integers, literals) are read
// directly. Errors keep the library's words and offsets; the "last read"
// text is cut from the source as the library would have gathered it.

using Lexer = nlohmann::detail::lexer<Json, nlohmann::detail::iterator_input_adapter<const char*>>;
using Token = Lexer::token_type;

// The error text of a byte run as the library shows it: control bytes as
// <U+XXXX>.
std::string ShownBytes(std::string_view bytes) {
  std::string shown;
  shown.reserve(bytes.size());
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) <= 0x1F) {
      char code[9];
      std::snprintf(code, sizeof code, "<U+%.4X>", static_cast<unsigned char>(c));
      shown += code;
    } else {
      shown.push_back(c);
    }
  }
  return shown;
}

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // Reads the next token.
  Token Next();

  // Where the last token ended: the offset just past it, or one past the end
  // of the text at its end (as the library counts). An error's position.
  std::size_t end() const { return end_; }
  // The last token's value.
  const std::string& text() const { return string_; }
  std::int64_t signed_number() const { return signed_; }
  std::uint64_t unsigned_number() const { return unsigned_; }
  double float_number() const { return float_; }

  // The parser's error text for meeting token where expected was wanted
  // (uninitialized: nothing in particular), while parsing context.
  std::string Message(Token token, Token expected, std::string_view context) const;
  // For a number too large for a double.
  std::string OverflowMessage() const {
    return "[json.exception.out_of_range.406] number overflow parsing '" + last_read_ + "'";
  }

 private:
  Token Structural(Token token) {
    end_ = ++at_;
    return token;
  }
  // A token the lexer refuses; the bytes read since a string or number last
  // began up to `to` are the "last read" text.
  Token Refused(const char* message, std::size_t to) {
    error_ = message;
    last_read_ = ShownBytes(text_.substr(token_start_, std::min(to, text_.size()) - token_start_));
    return Token::parse_error;
  }
  Token Literal(std::string_view word, Token token);
  bool PlainString();
  bool PlainNumber();
  Token Lexed();

  std::string_view text_;
  std::size_t at_ = 0;           // the next byte to read
  std::size_t end_ = 0;
  std::size_t token_start_ = 0;  // where the last string or number began
  std::string string_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0;
  const char* error_ = "";
  std::string last_read_;
};

Token Tokenizer::Next() {
  if (at_ == 0 && !text_.empty() && text_[0] == '\xEF') {
    // A byte order mark, or the library's complaint about half of one.
    if (text_.substr(0, 3) != "\xEF\xBB\xBF") {
      end_ = text_.size() > 1 && text_[1] == '\xBB' ? 3 : 2;
      return Refused("invalid BOM; must be 0xEF 0xBB 0xBF if given", end_);
    }
    at_ = 3;
  }
  while (at_ < text_.size() && IsJsonSpace(text_[at_])) ++at_;
  if (at_ == text_.size()) {
    end_ = text_.size() + 1;
    return Token::end_of_input;
  }
  switch (text_[at_]) {
    case '[': return Structural(Token::begin_array);
    case ']': return Structural(Token::end_array);
    case '{': return Structural(Token::begin_object);
    case '}': return Structural(Token::end_object);
    case ':': return Structural(Token::name_separator);
    case ',': return Structural(Token::value_separator);
    case '\0': return Structural(Token::end_of_input);  // the library stops at a NUL
    case 't': return Literal("true", Token::literal_true);
    case 'f': return Literal("false", Token::literal_false);
    case 'n': return Literal("null", Token::literal_null);
    case '"':
      token_start_ = at_;
      if (PlainString()) return Token::value_string;
      return Lexed();
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      token_start_ = at_;
      if (PlainNumber()) return text_[token_start_] == '-' ? Token::value_integer : Token::value_unsigned;
      return Lexed();
    default:
      end_ = ++at_;
      return Refused("invalid literal", end_);
  }
}

Token Tokenizer::Literal(std::string_view word, Token token) {
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (at_ + i >= text_.size() || text_[at_ + i] != word[i]) {
      end_ = at_ + i + 1;  // the byte that differs has been read (or the end)
      return Refused("invalid literal", end_);
    }
  }
  at_ += word.size();
  end_ = at_;
  return token;
}

// Printable ASCII up to the closing quote.
bool Tokenizer::PlainString() {
  std::size_t i = at_ + 1;
  while (i < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') break;
    if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    ++i;
  }
  if (i == text_.size()) return false;
  string_.assign(text_.substr(at_ + 1, i - at_ - 1));
  at_ = end_ = i + 1;
  return true;
}

// An integer of up to 18 digits without fraction or exponent.
bool Tokenizer::PlainNumber() {
  std::size_t i = at_ + (text_[at_] == '-' ? 1 : 0);
  const std::size_t first = i;
  if (i < text_.size() && text_[i] == '0') {
    ++i;
  } else {
    while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') ++i;
  }
  const std::size_t digits = i - first;
  if (digits == 0 || digits > 18) return false;
  if (i < text_.size()) {
    const char c = text_[i];
    if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E') return false;
  }
  std::uint64_t value = 0;
  for (std::size_t k = first; k < i; ++k) value = value * 10 + static_cast<unsigned>(text_[k] - '0');
  if (first != at_) {
    signed_ = -static_cast<std::int64_t>(value);
  } else {
    unsigned_ = value;
  }
  at_ = end_ = i;
  return true;
}

// A string or number read by the library's lexer.
Token Tokenizer::Lexed() {
  Lexer lexer(nlohmann::detail::input_adapter(text_.data() + at_, text_.data() + text_.size()));
  const Token token = lexer.scan();
  end_ = at_ + lexer.get_position().chars_read_total;
  if (token == Token::parse_error) {
    error_ = lexer.get_error_message();
    last_read_ = lexer.get_token_string();
    return token;
  }
  at_ = end_;
  switch (token) {
    case Token::value_string: string_.swap(lexer.get_string()); break;
    case Token::value_integer: signed_ = lexer.get_number_integer(); break;
    case Token::value_unsigned: unsigned_ = lexer.get_number_unsigned(); break;
    case Token::value_float:
      float_ = lexer.get_number_float();
      if (!std::isfinite(float_)) last_read_ = lexer.get_token_string();
      break;
    default: break;
  }
  return token;
}

std::string Tokenizer::Message(Token token, Token expected, std::string_view context) const {
  std::string message = "syntax error while parsing ";
  message.append(context);
  message += " - ";
  if (token == Token::parse_error) {
    message.append(error_);
    message += "; last read: '" + last_read_ + "'";
  } else {
    message += "unexpected ";
    message += Lexer::token_type_name(token);
  }
  if (expected != Token::uninitialized) {
    message += "; expected ";
    message += Lexer::token_type_name(expected);
  }
  return message;
}

using detail::JsonContainer;
using detail::JsonScalar;
using detail::JsonSlot;
using detail::JsonTarget;

const char* KindWord(const JsonScalar& s) {
  switch (s.kind) {
    case JsonScalar::kBool: return "bool";
    case JsonScalar::kString: return "string";
    case JsonScalar::kNull: return "null";
    default: return "number";
  }
}

// A scalar's JSON text as the library writes it, so that a type reading its
// own form sees what it saw when the reader built a tree first.
std::string ScalarText(const JsonScalar& s) {
  Json value;
  switch (s.kind) {
    case JsonScalar::kNull: break;
    case JsonScalar::kBool: value = s.boolean; break;
    case JsonScalar::kSigned: value = s.signed_number; break;
    case JsonScalar::kUnsigned: value = s.unsigned_number; break;
    case JsonScalar::kFloat: value = s.float_number; break;
    case JsonScalar::kString: value = *s.text; break;
  }
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Members of one object that failed, by key, in the order they came; a
// member given again replaces the earlier value and with it its error.
// Past kMaxFailed (only a text built to fail gets there) the list stops
// changing, so that it stays small and the read still fails.
class FailedMembers {
 public:
  void Note(const std::string& key, std::optional<Error> error) {
    if (settled_) return;
    const auto earlier = std::ranges::find(failed_, key, &std::pair<std::string, Error>::first);
    if (earlier != failed_.end()) failed_.erase(earlier);
    if (!error) return;
    if (failed_.size() == kMaxFailed) {
      settled_ = true;
      return;
    }
    failed_.emplace_back(key, std::move(*error));
  }
  std::optional<Error> First() {
    if (failed_.empty()) return std::nullopt;
    return std::move(failed_.front().second);
  }

 private:
  static constexpr std::size_t kMaxFailed = 16;
  std::vector<std::pair<std::string, Error>> failed_;
  bool settled_ = false;
};

// An open object or array whose contents go somewhere.
struct Frame {
  const JsonContainer* container = nullptr;
  void* value = nullptr;
  bool array = false;
  bool scratch = false;
  std::size_t index = 0;        // arrays: the element being read
  std::string key;              // objects: the key of the member being read
  std::string_view name;        // the name the field path shows for it
  JsonSlot member;              // objects: where that member goes
  std::optional<Error> first;   // arrays: the first element that failed
  FailedMembers failed;         // objects
};

// Reads one JSON value into a slot as its tokens arrive. Values without a
// place are skipped with a depth count; values of types that read their own
// form (or keep a tree) are captured whole and handed over at their end. A
// value's error reaches its container when the value ends. `end` is the
// offset just past the token, where type errors are placed.
class Decoder final : public detail::JsonValueErrors {
 public:
  explicit Decoder(JsonSlot root) : root_(root) {}

  void Scalar(const JsonScalar& s, std::size_t end);
  // False when the nesting goes past kMaxJsonDepth.
  bool Open(bool array, std::size_t end);
  void Close(bool array);
  void Key(const std::string& key);

  void Mismatch(std::string expected, bool with_value) override;
  void Fail(Error error) override { value_error_ = std::move(error); }

  // The root value's error, once it has been read.
  std::optional<Error>& result() { return result_; }

 private:
  // Where the value that begins now goes.
  JsonSlot NextSlot();
  // Follows pointers down to the value's own place.
  static JsonSlot Resolve(JsonSlot slot, bool null);
  // The value that began last is complete.
  void Done(std::optional<Error> error);
  void BeginCapture(JsonSlot slot);
  void CaptureScalar(const JsonScalar& s);
  void CaptureOpen(bool array);
  void CaptureClose(bool array);
  void CaptureKey(const std::string& key);
  void EndCapture();
  void Comma();
  std::string Path() const;

  JsonSlot root_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::optional<Error> result_;

  // The value being handed to its target, for the text of a type error.
  const JsonScalar* scalar_ = nullptr;
  const char* container_word_ = "";
  std::size_t end_ = 0;
  std::optional<Error> value_error_;

  // A value being skipped: its nesting so far and its own error.
  std::size_t skip_depth_ = 0;
  std::optional<Error> skip_error_;

  // A value being captured.
  JsonSlot capture_;
  std::size_t capture_depth_ = 0;
  std::string capture_text_;
  bool comma_ = false;
  Json capture_tree_;
  std::optional<nlohmann::detail::json_sax_dom_parser<Json>> tree_builder_;
};

JsonSlot Decoder::NextSlot() {
  if (frames_.empty()) return root_;
  Frame& f = frames_.back();
  if (!f.array) return f.member;
  f.name = {};
  return f.container->element(f.value, f.index, f.scratch);
}

JsonSlot Decoder::Resolve(JsonSlot slot, bool null) {
  while (slot.target != nullptr && slot.target->pointee != nullptr) {
    slot = slot.target->pointee(slot.value, null);
  }
  return slot;
}

void Decoder::Scalar(const JsonScalar& s, std::size_t end) {
  if (skip_depth_ > 0) return;
  if (capture_.target != nullptr) {
    CaptureScalar(s);
    return;
  }
  const JsonSlot slot = Resolve(NextSlot(), s.kind == JsonScalar::kNull);
  if (slot.target == nullptr) {
    Done(std::nullopt);
  } else if (slot.target->capture != JsonTarget::Capture::kNone) {
    BeginCapture(slot);
    CaptureScalar(s);
  } else {
    scalar_ = &s;
    end_ = end;
    slot.target->scalar(slot.value, s, *this);
    scalar_ = nullptr;
    Done(std::exchange(value_error_, std::nullopt));
  }
}

bool Decoder::Open(bool array, std::size_t end) {
  if (++depth_ > kMaxJsonDepth) return false;
  if (skip_depth_ > 0) {
    ++skip_depth_;
    return true;
  }
  if (capture_.target != nullptr) {
    CaptureOpen(array);
    return true;
  }
  const JsonSlot slot = Resolve(NextSlot(), false);
  if (slot.target == nullptr) {
    skip_depth_ = 1;
    return true;
  }
  if (slot.target->capture != JsonTarget::Capture::kNone) {
    BeginCapture(slot);
    CaptureOpen(array);
    return true;
  }
  const JsonContainer* container = slot.target->open(slot.value, array);
  if (container == nullptr) {
    container_word_ = array ? "array" : "object";
    end_ = end;
    Mismatch(slot.target->type_name(), false);
    skip_error_ = std::exchange(value_error_, std::nullopt);
    skip_depth_ = 1;
    return true;
  }
  Frame& f = frames_.emplace_back();
  f.container = container;
  f.value = slot.value;
  f.array = array;
  return true;
}

void Decoder::Close(bool array) {
  --depth_;
  if (skip_depth_ > 0) {
    if (--skip_depth_ == 0) Done(std::exchange(skip_error_, std::nullopt));
    return;
  }
  if (capture_.target != nullptr) {
    CaptureClose(array);
    return;
  }
  Frame& f = frames_.back();
  std::optional<Error> error = f.array ? std::move(f.first) : f.failed.First();
  frames_.pop_back();
  Done(std::move(error));
}

void Decoder::Key(const std::string& key) {
  if (skip_depth_ > 0) return;
  if (capture_.target != nullptr) {
    CaptureKey(key);
    return;
  }
  Frame& f = frames_.back();
  f.key = key;
  f.name = {};
  f.member = f.container->member(f.value, f.key, f.name);
}

void Decoder::Done(std::optional<Error> error) {
  if (frames_.empty()) {
    result_ = std::move(error);
    return;
  }
  Frame& f = frames_.back();
  if (f.container->done != nullptr) f.container->done(f.value, f.key, f.scratch, error.has_value());
  if (f.array) {
    ++f.index;
    if (error && !f.first) f.first = std::move(error);
  } else {
    f.failed.Note(f.key, std::move(error));
  }
}

// ---- captured values ----

void Decoder::BeginCapture(JsonSlot slot) {
  capture_ = slot;
  capture_depth_ = 0;
  capture_text_.clear();
  comma_ = false;
  if (slot.target->capture == JsonTarget::Capture::kTree) {
    capture_tree_ = Json();
    tree_builder_.emplace(capture_tree_, false);
  }
}

void Decoder::Comma() {
  if (comma_) capture_text_.push_back(',');
  comma_ = true;
}

void Decoder::CaptureScalar(const JsonScalar& s) {
  if (tree_builder_) {
    static const Json::string_t kNoText;
    switch (s.kind) {
      case JsonScalar::kNull: tree_builder_->null(); break;
      case JsonScalar::kBool: tree_builder_->boolean(s.boolean); break;
      case JsonScalar::kSigned: tree_builder_->number_integer(s.signed_number); break;
      case JsonScalar::kUnsigned: tree_builder_->number_unsigned(s.unsigned_number); break;
      case JsonScalar::kFloat: tree_builder_->number_float(s.float_number, kNoText); break;
      case JsonScalar::kString: {
        Json::string_t text = *s.text;
        tree_builder_->string(text);
        break;
      }
    }
  } else {
    Comma();
    capture_text_ += ScalarText(s);
  }
  if (capture_depth_ == 0) EndCapture();
}

void Decoder::CaptureOpen(bool array) {
  ++capture_depth_;
  if (tree_builder_) {
    if (array) {
      tree_builder_->start_array(std::size_t(-1));
    } else {
      tree_builder_->start_object(std::size_t(-1));
    }
    return;
  }
  Comma();
  capture_text_.push_back(array ? '[' : '{');
  comma_ = false;
}

void Decoder::CaptureKey(const std::string& key) {
  if (tree_builder_) {
    Json::string_t text = key;
    tree_builder_->key(text);
    return;
  }
  Comma();
  capture_text_ += ScalarText({.kind = JsonScalar::kString, .text = &key});
  capture_text_.push_back(':');
  comma_ = false;
}

void Decoder::CaptureClose(bool array) {
  if (tree_builder_) {
    if (array) {
      tree_builder_->end_array();
    } else {
      tree_builder_->end_object();
    }
  } else {
    capture_text_.push_back(array ? ']' : '}');
    comma_ = true;
  }
  if (--capture_depth_ == 0) EndCapture();
}

void Decoder::EndCapture() {
  const JsonSlot slot = std::exchange(capture_, JsonSlot{});
  std::optional<Error> error;
  if (tree_builder_) {
    tree_builder_.reset();
    slot.target->take_tree(slot.value, std::move(capture_tree_));
  } else if (Status status = slot.target->take_text(slot.value, capture_text_); !status) {
    error = std::move(status.error());
  }
  Done(std::move(error));
}

// ---- type errors ----

std::string Decoder::Path() const {
  std::string path;
  for (const Frame& f : frames_) {
    if (f.name.empty()) continue;  // array elements add no name
    if (!path.empty()) path += '.';
    path += f.name;
  }
  return path;
}

void Decoder::Mismatch(std::string expected, bool with_value) {
  std::string got = scalar_ != nullptr ? KindWord(*scalar_) : container_word_;
  if (with_value && scalar_ != nullptr) {
    got += ' ';
    switch (scalar_->kind) {
      case JsonScalar::kUnsigned: got += std::to_string(scalar_->unsigned_number); break;
      case JsonScalar::kSigned: got += std::to_string(scalar_->signed_number); break;
      default: JsonWriter(got).Float64(scalar_->float_number); break;
    }
  }
  value_error_ = Error("unmarshal type error: expected=" + expected + ", got=" + got +
                       ", field=" + Path() + ", offset=" + std::to_string(end_));
}

// Reads the first JSON value of text into decoder, following the library's
// parser step by step so that its syntax errors read the same.
Status Parse(std::string_view text, Decoder& decoder) {
  Tokenizer tokens(text);
  auto fail = [&](Token token, Token expected, std::string_view context) {
    return ParseFailure(text, tokens.end(), tokens.Message(token, expected, context));
  };
  // Open containers, true for arrays; as deep as the decoder allows.
  std::vector<bool> open;
  Token token = tokens.Next();
  for (;;) {
    switch (token) {
      case Token::begin_object:
        if (!decoder.Open(false, tokens.end())) return SyntaxError(tokens.end(), "exceeded max depth");
        if ((token = tokens.Next()) == Token::end_object) {
          decoder.Close(false);
          break;
        }
        if (token != Token::value_string) return fail(token, Token::value_string, "object key");
        decoder.Key(tokens.text());
        if ((token = tokens.Next()) != Token::name_separator) {
          return fail(token, Token::name_separator, "object separator");
        }
        open.push_back(false);
        token = tokens.Next();
        continue;
      case Token::begin_array:
        if (!decoder.Open(true, tokens.end())) return SyntaxError(tokens.end(), "exceeded max depth");
        if ((token = tokens.Next()) == Token::end_array) {
          decoder.Close(true);
          break;
        }
        open.push_back(true);
        continue;
      case Token::literal_null: decoder.Scalar({.kind = JsonScalar::kNull}, tokens.end()); break;
      case Token::literal_true:
      case Token::literal_false:
        decoder.Scalar({.kind = JsonScalar::kBool, .boolean = token == Token::literal_true}, tokens.end());
        break;
      case Token::value_integer:
        decoder.Scalar({.kind = JsonScalar::kSigned, .signed_number = tokens.signed_number()}, tokens.end());
        break;
      case Token::value_unsigned:
        decoder.Scalar({.kind = JsonScalar::kUnsigned, .unsigned_number = tokens.unsigned_number()},
                       tokens.end());
        break;
      case Token::value_float:
        if (!std::isfinite(tokens.float_number())) return SyntaxError(tokens.end(), tokens.OverflowMessage());
        decoder.Scalar({.kind = JsonScalar::kFloat, .float_number = tokens.float_number()}, tokens.end());
        break;
      case Token::value_string:
        decoder.Scalar({.kind = JsonScalar::kString, .text = &tokens.text()}, tokens.end());
        break;
      case Token::parse_error: return fail(token, Token::uninitialized, "value");
      default: return fail(token, Token::literal_or_value, "value");
    }
    // A value is complete: what may follow depends on where it stands.
    for (;;) {
      if (open.empty()) return {};
      token = tokens.Next();
      if (open.back()) {
        if (token == Token::value_separator) break;
        if (token != Token::end_array) return fail(token, Token::end_array, "array");
        decoder.Close(true);
        open.pop_back();
        continue;
      }
      if (token == Token::value_separator) {
        if ((token = tokens.Next()) != Token::value_string) return fail(token, Token::value_string, "object key");
        decoder.Key(tokens.text());
        if ((token = tokens.Next()) != Token::name_separator) {
          return fail(token, Token::name_separator, "object separator");
        }
        break;
      }
      if (token != Token::end_object) return fail(token, Token::end_object, "object");
      decoder.Close(false);
      open.pop_back();
    }
    token = tokens.Next();
  }
}

}  // namespace

Result<Json> ParseJsonValue(std::string_view text) {
  Json root;
  if (Status status = detail::DecodeJson(text, {&root, &detail::TargetFor<Json>()}); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return root;
}

namespace detail {

Status DecodeJson(std::string_view text, JsonSlot root) {
  Decoder decoder(root);
  try {
    if (Status parsed = Parse(text, decoder); !parsed) return parsed;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (decoder.result()) return std::unexpected(std::move(*decoder.result()));
  return {};
}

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

}  // namespace detail
}  // namespace tav::reflect
