/*
 * Keeps commands in a tree with one node per path word and answers lookups, completion and help
 * from it. Registration walks or creates the nodes for a path and puts the command on the last
 * one; parameters are stored there as names and get no nodes. Lookup and completion share the same
 * descent, following words while a child matches exactly. Children stay in registration order,
 * which is therefore the order of completions and of the help listing.
 */
#include "tav/entry/cli/router.h"

#include <algorithm>

#include "tav/entry/cli/width.h"
#include "tav/pkg/log/log.h"

namespace tav::entry::cli {
namespace {

// Matches ASCII white space only, whatever the locale, so the bytes of a multi-byte UTF-8
// character never split a word.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string Join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(words[i]);
  }
  return out;
}

// Counts the bytes that don't have the form 10xxxxxx, which in UTF-8 only continue a character.
size_t CodePoints(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    // After trailing white space both loops stop at the end with an empty word, which is dropped
    // here.
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

void Router::Handle(std::string_view path, Command command) {
  if (Status st = Add(path, std::move(command)); !st) log::Fatalf("%s", st.error().text());
}

// Each pass consumes one segment. "/node/info/:id" goes to node, then info, then stores "id" as a
// parameter of info and puts the command there.
Status Router::Add(std::string_view path, Command command) {
  Router* node = this;
  for (;;) {
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) break;
    if (path.starts_with(':')) {
      // Every segment from the first parameter on names a parameter.
      while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view segment = path.substr(0, slash);
        // The colon is optional after the first parameter: "/copy/:from/to" gives "from" and "to".
        if (segment.starts_with(':')) segment.remove_prefix(1);
        node->params_.emplace_back(segment);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      }
      break;
    }
    size_t slash = path.find('/');
    std::string_view head = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    // Renamed before the search, so "/-/debug" and "/app/debug" are the same node.
    if (head == "-") head = "app";
    Router* next = node->child(head);
    if (next == nullptr) {
      auto made = std::make_unique<Router>();
      made->name_ = head;
      made->path_ = node->path_;
      made->path_.emplace_back(head);
      // The pointer stays valid after the move and as children_ grows, because the vector holds
      // owning pointers, not nodes.
      next = made.get();
      node->children_.push_back(std::move(made));
    }
    // Catches both a repeated path and one that passes through a command. A refusal leaves the
    // tree unchanged: below a newly made node everything is new and has no command.
    if (next->command_) return Fail("a handle is already registered for path /" + Join(next->path_, "/"));
    node = next;
  }
  node->command_ = std::move(command);
  return {};
}

Router* Router::child(std::string_view name) {
  for (auto& c : children_) {
    if (c->name_ == name) return c.get();
  }
  return nullptr;
}

const Router* Router::getChildren(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->name_ == name) return c.get();
  }
  return nullptr;
}

// The rest is a view into the caller's words, which must outlive the result. There is no stepping
// back: if the deepest matching node has no command, the lookup fails.
Result<Router::Found> Router::Lookup(std::span<const std::string> words) const {
  const Router* node = this;
  while (!words.empty()) {
    const Router* next = node->getChildren(words.front());
    if (next == nullptr) break;
    node = next;
    words = words.subspan(1);
  }
  if (!node->command_) return Fail("not found");
  return Found{node, words};
}

std::vector<std::string> Router::Completer(std::span<const std::string> words) const {
  const Router* node = this;
  std::vector<std::string> out;
  while (!words.empty()) {
    const Router* next = node->getChildren(words.front());
    if (next == nullptr) break;
    node = next;
    words = words.subspan(1);
  }
  for (const auto& c : node->children_) {
    // With nothing left over every child is offered; otherwise the first unmatched word is taken
    // as a prefix.
    if (words.empty() || c->name_.starts_with(words.front())) out.push_back(c->PathText());
  }
  return out;
}

std::string Router::PathText() const { return Join(path_, " "); }

std::string Router::Usage() const {
  if (path_.empty()) return "";
  std::string out = "Usage: " + PathText();
  for (const auto& p : params_) out += " {" + p + "}";
  return out;
}

void Router::collect(std::vector<const Router*>& rows) const {
  // A command's row stands for everything below it.
  if (command_) {
    rows.push_back(this);
    return;
  }
  for (const auto& c : children_) c->collect(rows);
}

std::string Router::String() const {
  std::vector<const Router*> rows;
  collect(rows);
  size_t width = 0;
  for (const Router* r : rows) width = std::max(width, DisplayWidth(r->PathText()));
  // Leaves a gap after the longest path: "namespace list" has 14 columns, so paths are padded to
  // 18.
  width += 4;
  std::string out;
  for (const Router* r : rows) {
    std::string path = r->PathText();
    out += path;
    // Padded to the width in characters, as the listing's format does.
    out.append(width - std::min(width, CodePoints(path)), ' ');
    out += ' ';
    out += r->command_->Description;
    out += '\n';
  }
  return out;
}

}  // namespace tav::entry::cli
