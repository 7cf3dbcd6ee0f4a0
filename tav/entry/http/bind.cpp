/*
 * Turns the text of an HTTP request into values: query strings and form bodies into named lists of
 * strings, an XML body into a tree of elements, and single texts into integers, floats or
 * booleans. ParseForm picks the multipart or the urlencoded reader by content type and then adds
 * the values of the URL's query behind those of the body. The number parsers strip the sign first
 * but quote the whole input in their errors. Nothing is kept between calls: results go into the
 * return value or the map passed in, and bad input comes back as an error.
 */
#include "tav/entry/http/bind.h"

#include <tinyxml2.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "tav/reflect/json_writer.h"

namespace tav::entry::http {
namespace {

// substr clamps the length, so a text shorter than the prefix compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only; other bytes must match exactly.
bool EqualLowered(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, {}, LowerAscii, LowerAscii);
}

std::string Quote(std::string_view text) {
  std::string quoted;
  reflect::WriteJson(quoted, text, {.escape_html = false});
  return quoted;
}

// ---- numbers ----

std::unexpected<Error> SyntaxError(std::string_view step, std::string_view text) {
  return std::unexpected(
      Error(std::string(step) + ": parsing " + Quote(text) + ": invalid syntax"));
}

std::unexpected<Error> RangeError(std::string_view step, std::string_view text) {
  return std::unexpected(
      Error(std::string(step) + ": parsing " + Quote(text) + ": value out of range"));
}

// False for an empty text, which is how "" and a lone sign become syntax errors in the integer
// parsers.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits that fit 64 bits; nullopt when they do not.
std::optional<std::uint64_t> Digits(std::string_view digits) {
  std::uint64_t value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Only the range is checked: callers have run AllDigits first, so there is no malformed input
  // left to report.
  if (result.ec == std::errc::result_out_of_range) return std::nullopt;
  return value;
}

// Sizes outside 1 to 64 mean 64, which keeps the callers' shifts within the width of the type.
int BitSize(int bits) { return bits <= 0 || bits > 64 ? 64 : bits; }

// Parses as F, so that rounding and range are those of the target type, then widens to double.
// number is text without its sign; text itself serves only the error messages.
template <class F>
Result<double> ParseFloatAs(std::string_view text, std::string_view number, bool negative) {
  std::chars_format format = std::chars_format::general;
  // A bare "0x" is too short for this branch; it is read as decimal, stops at the 'x' and fails as
  // a syntax error.
  if (number.size() > 2 && number[0] == '0' && LowerAscii(number[1]) == 'x') {
    // Hexadecimal needs its binary exponent: 0x1.8p1.
    if (number.find_first_of("pP") == std::string_view::npos) return SyntaxError("ParseFloat", text);
    // from_chars takes hexadecimal digits without the 0x.
    number.remove_prefix(2);
    format = std::chars_format::hex;
  }
  // from_chars would accept a minus here, letting "--1" or "0x-1p3" through after the sign or the
  // 0x was removed.
  if (number.empty() || number[0] == '+' || number[0] == '-') return SyntaxError("ParseFloat", text);
  F value{};
  const char* end = number.data() + number.size();
  const auto result = std::from_chars(number.data(), end, value, format);
  // Comes before the range check: from_chars sets ptr past the number even when it is out of
  // range, so "1e999x" is a syntax error and "1e999" a range error.
  if (result.ptr != end) return SyntaxError("ParseFloat", text);
  if (result.ec == std::errc::result_out_of_range) {
    // Too small to hold is zero; too large is an error.
    long double wide = 0;
    // from_chars reports too large and too small alike, so the number is read again in a type at
    // least as wide. As a float, "1e-50" reads as less than 1 and becomes zero, while "1e50" is a
    // range error. If the second reading fails too, the exponent decides: the leading sign is
    // gone, so a '-' still present belongs to it, as in "1e-9999".
    const auto again = std::from_chars(number.data(), end, wide, format);
    const bool tiny = again.ec == std::errc{}
                          ? std::fabs(wide) < 1
                          : number.find_first_of(format == std::chars_format::hex ? "pP" : "eE") !=
                                    std::string_view::npos &&
                                number.find('-') != std::string_view::npos;
    if (!tiny) return RangeError("ParseFloat", text);
    value = 0;
  } else if (result.ec != std::errc{}) {
    return SyntaxError("ParseFloat", text);
  }
  // The sign is applied last, so "-0" and negative numbers too small to hold give negative zero.
  return negative ? -static_cast<double>(value) : static_cast<double>(value);
}

// ---- forms ----

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that IsHex accepts. Digits come before letters in ASCII, so one comparison
// tells them apart; 'F' gives 5 + 10 = 15.
int HexValue(char c) { return c <= '9' ? c - '0' : LowerAscii(c) - 'a' + 10; }

// Percent-decoding of one query component, '+' standing for a space.
Result<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else if (i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      // "%4a" gives 4 << 4 | 10 = 74, the letter J. The two digits are skipped below, the '%' by
      // the loop.
      out.push_back(static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2])));
      i += 2;
    } else {
      // Quotes at most three characters, fewer when the text ends inside the escape: "a%4" reports
      // "%4".
      return Fail("invalid URL escape " + Quote(text.substr(i, 3)));
    }
  }
  return out;
}

// Trims the end only. It removes the '\r' left when a CRLF line is cut at its '\n', and makes a
// line of blanks count as empty.
std::string_view TrimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

// A header value such as `form-data; name="a"`: its leading token, lower-
// cased, and its parameters by lower-cased name.
struct HeaderValue {
  std::string type;
  std::map<std::string, std::string> params;
};

// Never fails: malformed input gives fewer or odd parameters. A parameter without '=' is kept with
// an empty value.
HeaderValue ParseHeaderValue(std::string_view value) {
  HeaderValue parsed;
  std::size_t i = std::min(value.find(';'), value.size());
  for (char c : detail::TrimSpace(value.substr(0, i))) parsed.type.push_back(LowerAscii(c));
  // At the top of each round i is at a ';' or at the end of the value.
  while (i < value.size()) {
    ++i;  // the ';'
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string name;
    while (i < value.size() && value[i] != '=' && value[i] != ';') name.push_back(LowerAscii(value[i++]));
    std::string param;
    if (i < value.size() && value[i] == '=') {
      ++i;
      if (i < value.size() && value[i] == '"') {
        for (++i; i < value.size() && value[i] != '"'; ++i) {
          // A backslash makes the next character literal, so "a\"b" in quotes gives a"b; a ';'
          // within quotes does not end the parameter.
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          param.push_back(value[i]);
        }
        if (i < value.size()) ++i;  // the closing quote
      }
      while (i < value.size() && value[i] != ';') param.push_back(value[i++]);
    }
    name = std::string(detail::TrimSpace(name));
    // emplace keeps the first of two parameters with the same name. Blanks at the ends of a value
    // are trimmed even if they were quoted.
    if (!name.empty()) parsed.params.emplace(std::move(name), std::string(detail::TrimSpace(param)));
  }
  return parsed;
}

// The fields of a multipart/form-data body, added to values. File parts
// (those with a file name) and parts without a field name are skipped.
Status ParseMultipart(std::string_view content_type, std::string_view body, Values& values) {
  // Only parameter names are lower-cased; the boundary keeps its case, as it must match the body
  // byte for byte. On an error, values keeps the fields added so far.
  const HeaderValue type = ParseHeaderValue(content_type);
  const auto boundary = type.params.find("boundary");
  if (boundary == type.params.end() || boundary->second.empty()) {
    return Fail("no multipart boundary param in Content-Type");
  }
  const std::string dash_boundary = "--" + boundary->second;
  // Starts with '\n' alone so that bodies with CRLF and with bare LF lines both match; a '\r'
  // before it is cut from the content further down.
  const std::string delimiter = "\n" + dash_boundary;
  const auto truncated = [] { return Fail("multipart: unexpected end of body"); };

  // Skip the preamble up to the first boundary line.
  std::size_t pos = 0;
  for (;;) {
    if (pos >= body.size()) return truncated();
    const std::size_t end = std::min(body.find('\n', pos), body.size());
    const std::string_view line = TrimLine(body.substr(pos, end - pos));
    // May end up one past the end when the last line has no newline, so pos is compared with the
    // size before the next substr.
    pos = end + 1;
    // A closing boundary before any part is an empty form, not an error.
    if (line == dash_boundary + "--") return {};
    if (line == dash_boundary) break;
  }

  std::size_t kept = 0;
  for (;;) {
    // Headers, up to an empty line.
    std::string disposition;
    for (;;) {
      if (pos >= body.size()) return truncated();
      const std::size_t end = std::min(body.find('\n', pos), body.size());
      const std::string_view line = TrimLine(body.substr(pos, end - pos));
      pos = end + 1;
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Fail("multipart: malformed part header");
      if (EqualLowered(detail::TrimSpace(line.substr(0, colon)), "content-disposition")) {
        // If the header is repeated, the last one counts.
        disposition = std::string(detail::TrimSpace(line.substr(colon + 1)));
      }
    }
    // Content, up to a line that is a boundary.
    std::size_t search = pos;
    std::size_t found;
    bool last = false;
    for (;;) {
      // A search position beyond the end finds nothing, so a body that ends with its headers is
      // reported as truncated.
      found = body.find(delimiter, search);
      if (found == std::string_view::npos) return truncated();
      std::size_t after = found + delimiter.size();
      if (body.substr(after, 2) == "--") {
        last = true;
        break;
      }
      while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
      // Only blanks may stand between the boundary and its line end. With boundary "b", a content
      // line "--bc" fails this test and the search goes on behind it.
      if (body.substr(after, 2) == "\r\n" || body.substr(after, 1) == "\n") break;
      search = found + 1;  // boundary-like text inside the content
    }
    std::size_t content_end = found;
    // The test against pos matters for empty content, where the byte before belongs to the
    // headers.
    if (content_end > pos && body[content_end - 1] == '\r') --content_end;
    const std::string_view content =
        content_end > pos ? body.substr(pos, content_end - pos) : std::string_view();

    const HeaderValue part = ParseHeaderValue(disposition);
    const auto name = part.params.find("name");
    const bool is_file = part.params.contains("filename") || part.params.contains("filename*");
    if (part.type == "form-data" && name != part.params.end() && !name->second.empty() &&
        !is_file) {
      // The limit is on the sum over the fields kept; skipped parts do not count towards it.
      kept += content.size();
      if (kept > kMultipartMemory) return Fail("multipart: message too large");
      values[name->second].emplace_back(content);
    }
    if (last) return {};
    // The newline of the boundary line was seen above, so this lands on the first header line of
    // the next part.
    pos = std::min(body.find('\n', found + delimiter.size()), body.size()) + 1;
  }
}

// ---- XML ----

// What went wrong, in words, for each error of the XML reader.
std::string XmlMessage(const tinyxml2::XMLDocument& document) {
  using namespace tinyxml2;
  switch (document.ErrorID()) {
    case XML_ERROR_PARSING_ELEMENT: return "malformed element";
    case XML_ERROR_PARSING_ATTRIBUTE: return "malformed attribute";
    case XML_ERROR_PARSING_TEXT: return "malformed text";
    case XML_ERROR_PARSING_CDATA: return "malformed CDATA section";
    case XML_ERROR_PARSING_COMMENT: return "malformed comment";
    case XML_ERROR_PARSING_DECLARATION: return "malformed declaration";
    case XML_ERROR_PARSING_UNKNOWN: return "malformed markup";
    case XML_ERROR_MISMATCHED_ELEMENT: return "element closed by a different end tag";
    case XML_ERROR_PARSING: return "unexpected end of input";
    case XML_ELEMENT_DEPTH_EXCEEDED: return "elements nested too deeply";
    default: return document.ErrorName();
  }
}

// Keeps names, child elements and text, and drops attributes and comments. The text pieces
// directly inside an element are joined: <a>x<b/>y</a> gives "xy" for a. Recurses once per nesting
// level.
detail::XmlElement Convert(const tinyxml2::XMLElement& from) {
  detail::XmlElement to;
  to.name = from.Name();
  for (const tinyxml2::XMLNode* node = from.FirstChild(); node != nullptr;
       node = node->NextSibling()) {
    if (const tinyxml2::XMLElement* child = node->ToElement()) {
      to.children.push_back(Convert(*child));
    } else if (const tinyxml2::XMLText* text = node->ToText()) {
      to.text += text->Value();
    }
  }
  return to;
}

}  // namespace

Result<std::int64_t> ParseInt(std::string_view text, int bits) {
  bits = BitSize(bits);
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (!AllDigits(digits)) return SyntaxError("ParseInt", text);
  const std::optional<std::uint64_t> magnitude = Digits(digits);
  // For 8 bits this is 128: "-128" passes, "128" does not, hence the separate test for the
  // positive side.
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);  // of the negative side
  if (!magnitude || *magnitude > limit || (!negative && *magnitude == limit)) {
    return RangeError("ParseInt", text);
  }
  // Negating while unsigned avoids the signed overflow that the smallest 64-bit value would cause.
  return negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
}

// Takes no sign, not even '+'.
Result<std::uint64_t> ParseUint(std::string_view text, int bits) {
  bits = BitSize(bits);
  if (!AllDigits(text)) return SyntaxError("ParseUint", text);
  const std::optional<std::uint64_t> value = Digits(text);
  // Shifting by 64 would be undefined, and 64 bits need no further check. For 8 bits, 255 >> 8 is
  // 0 and passes, 256 >> 8 is 1 and fails.
  if (!value || (bits < 64 && *value >> bits != 0)) return RangeError("ParseUint", text);
  return *value;
}

// With 32 bits the result is the nearest float, widened: "0.1" gives about 0.100000001. Any other
// size means double.
Result<double> ParseFloat(std::string_view text, int bits) {
  std::string_view number = text;
  const bool negative = !number.empty() && number[0] == '-';
  if (!number.empty() && (number[0] == '-' || number[0] == '+')) number.remove_prefix(1);
  return bits == 32 ? ParseFloatAs<float>(text, number, negative)
                    : ParseFloatAs<double>(text, number, negative);
}

// Accepts exactly these spellings; "tRUE", "yes" and an empty text are syntax errors.
Result<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return SyntaxError("ParseBool", text);
}

// A bad pair is skipped and parsing goes on; the first error is returned at the end.
// "a=1&b=%zz&a=2" leaves a with 1 and 2 and returns the error for b, so values is usable even on
// failure.
Status ParseQuery(std::string_view query, Values& values) {
  Status first;
  auto keep = [&](Error error) {
    if (first) first = std::unexpected(std::move(error));
  };
  while (!query.empty()) {
    const std::size_t amp = std::min(query.find('&'), query.size());
    std::string_view pair = query.substr(0, amp);
    // Drops the pair and its '&'; the clamp covers the last pair, which has none.
    query.remove_prefix(std::min(amp + 1, query.size()));
    if (pair.find(';') != std::string_view::npos) {
      keep(Error("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    // Splits at the first '=': "a=b=c" is a with "b=c", and "a" alone is a with an empty value.
    const std::size_t eq = std::min(pair.find('='), pair.size());
    Result<std::string> key = Unescape(pair.substr(0, eq));
    if (!key) {
      keep(key.error());
      continue;
    }
    Result<std::string> value = Unescape(pair.substr(std::min(eq + 1, pair.size())));
    if (!value) {
      keep(value.error());
      continue;
    }
    values[std::move(*key)].push_back(std::move(*value));
  }
  return first;
}

// For a name in both places the body's values come first: body a=1 with query a=2 gives 1, 2. An
// error in either fails the whole form, including the pairs that ParseQuery could read.
Result<Values> ParseForm(const BindRequest& request) {
  Values form;
  const Status body = StartsWith(request.content_type, "multipart/form-data")
                          ? ParseMultipart(request.content_type, request.body, form)
                          : ParseQuery(request.body, form);
  if (!body) return std::unexpected(body.error());
  Values query;
  const Status parsed = ParseQuery(request.query, query);
  if (!parsed) return std::unexpected(parsed.error());
  for (auto& [name, texts] : query) {
    std::vector<std::string>& all = form[name];
    all.insert(all.end(), std::make_move_iterator(texts.begin()),
               std::make_move_iterator(texts.end()));
  }
  return form;
}

namespace detail {

// An exact name wins; otherwise the first key in map order that differs only in case. The pointer
// leads into values and is good only as long as that entry exists.
const std::vector<std::string>* FindValues(const Values& values, std::string_view name) {
  if (const auto exact = values.find(name); exact != values.end()) return &exact->second;
  for (const auto& [key, texts] : values) {
    if (EqualLowered(key, name)) return &texts;
  }
  return nullptr;
}

// Returns a view into text, so the caller must keep the text alive.
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// Returns the index of the field, or -1. The exact pass runs over all names first, so with both
// "id" and "ID" present each finds its own. Empty names never match.
int FindXmlField(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty() && names[i] == name) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty() && EqualLowered(names[i], name)) return static_cast<int>(i);
  }
  return -1;
}

std::unexpected<Error> XmlUnsupported(const std::string& type_name) {
  return std::unexpected(Error("unsupported type error: type=" + type_name +
                               ", error=xml: unsupported type: " + type_name));
}

Result<XmlElement> ParseXml(std::string_view body) {
  tinyxml2::XMLDocument document;
  try {
    document.Parse(body.data(), body.size());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  // Must come before the general check, since an empty document counts as an error too and would
  // be reported as a syntax error.
  if (document.ErrorID() == tinyxml2::XML_ERROR_EMPTY_DOCUMENT) return Fail("EOF");
  if (document.Error()) {
    const std::string line = std::to_string(document.ErrorLineNum());
    return Fail("syntax error: line=" + line + ", error=XML syntax error on line " + line +
                ": " + XmlMessage(document));
  }
  const tinyxml2::XMLElement* root = document.FirstChildElement();
  // Reached when the body parses but holds no element, for example only a comment.
  if (root == nullptr) return Fail("EOF");
  return Convert(*root);
}

// A length of 0 decides before the content type is looked at: GET and DELETE then bind from the
// query, other methods have nothing to bind.
BodyKind ClassifyBody(const BindRequest& request) {
  if (request.content_length == 0u) {
    return request.method == "GET" || request.method == "DELETE" ? BodyKind::kQuery
                                                                  : BodyKind::kEmpty;
  }
  const std::string_view type = request.content_type;
  // The types are compared by prefix, so "application/json; charset=utf-8" matches, and with case,
  // so "Application/JSON" does not.
  if (StartsWith(type, "application/json")) return BodyKind::kJson;
  if (StartsWith(type, "application/xml") || StartsWith(type, "text/xml")) return BodyKind::kXml;
  if (StartsWith(type, "application/x-www-form-urlencoded") ||
      StartsWith(type, "multipart/form-data")) {
    return BodyKind::kForm;
  }
  return BodyKind::kUnsupported;
}

}  // namespace detail
}  // namespace tav::entry::http
