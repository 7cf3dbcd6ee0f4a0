/*
 * Keeps each option's value in heap storage that registration fills with the default and Parse
 * overwrites, so callers read results through the pointer they got when registering. Parse goes
 * left to right and stops at the first error, leaving options already handled changed. ParseOrExit
 * runs it on the process-wide set, so options must be registered before that call.
 */
#include "tav/flags.h"

#include <cstdio>
#include <cstdlib>

#include "tav/util/env.h"

namespace tav::flags {

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  Flag& f = flags_[name];
  f.usage = usage;
  f.def = def ? "true" : "false";
  f.is_bool = true;
  f.b = std::make_unique<bool>(def);
  return f.b.get();
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  Flag& f = flags_[name];
  f.usage = usage;
  f.def = def;
  f.is_bool = false;
  f.s = std::make_unique<std::string>(def);
  return f.s.get();
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" counts as an ordinary argument and, like any other, ends the options.
    if (a.size() < 2 || a[0] != '-') {
      rest_.assign(args.begin() + static_cast<long>(i), args.end());
      return {};
    }
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options
      rest_.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      return {};
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    // Splits at the first '=': "-config=a=b" gives "a=b", and "-config=" gives an empty value,
    // which still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return Fail("help requested");
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.is_bool) {
      // A boolean never takes the next argument: "-version false" sets true and leaves "false" in
      // rest_.
      if (value) {
        auto b = util::env::ParseBool(*value);
        if (!b) return Fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
        *f.b = *b;
      } else {
        *f.b = true;
      }
    } else {
      // The next argument is taken even if it begins with a dash.
      if (!value) {
        if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      *f.s = *value;
    }
    seen_[name] = true;
  }
  rest_.clear();
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.is_bool) out += " string";
    out += "\n    \t" + f.usage;
    if (!f.is_bool && !f.def.empty()) out += " (default \"" + f.def + "\")";
    out += "\n";
  }
  return out;
}

// Built on first use, so namespace-scope initialisers in other source files can register options
// before main.
FlagSet& CommandLine() {
  static FlagSet set("zelt");
  return set;
}

void ParseOrExit(int argc, char** argv) {
  FlagSet& set = CommandLine();
  if (argc > 0) set.SetProgram(argv[0]);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Status st = set.Parse(args);
  if (st) return;
  // Must match the text Parse fails with, or help would exit with 2.
  bool help = st.error().text() == "help requested";
  if (!help) std::fprintf(stderr, "%s\n", st.error().text().c_str());
  std::fputs(set.Usage().c_str(), stderr);
  std::exit(help ? 0 : 2);
}

}  // namespace tav::flags
