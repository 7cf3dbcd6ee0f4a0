// Single-dash command-line options: -name, -name=value, -name value for text
// options, -name or -name=false for booleans; "--name" works as well.
// Options are registered into one process-wide set before it is parsed, so
// the framework can add its own beside the program's.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tav/error.h"

namespace tav::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers an option; the returned pointer stays valid for the set's life.
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);

  // Parses args (without the program name). Fails with the text to print,
  // e.g. "flag provided but not defined: -x". "-h"/"-help" fail with the
  // text "help requested".
  Status Parse(const std::vector<std::string>& args);

  // Whether the option was given on the command line.
  bool Seen(const std::string& name) const { return seen_.contains(name); }
  // Arguments after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // The usage text: one entry per option, sorted by name.
  std::string Usage() const;
  void SetProgram(std::string program) { program_ = std::move(program); }

 private:
  struct Flag {
    std::string usage;
    std::string def;
    bool is_bool = false;
    std::unique_ptr<bool> b;
    std::unique_ptr<std::string> s;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> seen_;
  std::vector<std::string> rest_;
};

// The process-wide option set.
FlagSet& CommandLine();

// Parses the process's command line into CommandLine(); on a bad option or a
// help request prints the error and usage on standard error and exits with
// status 2 (0 for help).
void ParseOrExit(int argc, char** argv);

}  // namespace tav::flags
