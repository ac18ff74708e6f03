// Command-line options of the benchmark programs: "--name value" pairs, read into a table.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

namespace bench {

class Options {
 public:
  // Reads argv; ends the program with the usage text on an unknown name or a missing value.
  Options(int argc, char* argv[], const std::set<std::string>& known, const char* usage) : usage_(usage) {
    for (int i = 1; i < argc; ++i) {
      std::string name = argv[i];
      if (name == "--help" || name == "-h") {
        fputs(usage, stdout);
        exit(0);
      }
      if (name.rfind("--", 0) != 0 || !known.count(name.substr(2)) || i + 1 >= argc) refuse(name);
      values_[name.substr(2)] = argv[++i];
    }
  }

  bool has(const std::string& name) const { return values_.count(name) != 0; }

  std::string text(const std::string& name, const std::string& fallback) const {
    auto found = values_.find(name);
    return found == values_.end() ? fallback : found->second;
  }

  // A number; ends the program if the value is not one, or lies outside [low, high].
  double number(const std::string& name, double fallback, double low, double high) const {
    auto found = values_.find(name);
    if (found == values_.end()) return fallback;
    char* end = nullptr;
    double value = strtod(found->second.c_str(), &end);
    if (end == found->second.c_str() || *end != '\0' || value < low || value > high) refuse("--" + name);
    return value;
  }

  long integer(const std::string& name, long fallback, long low, long high) const {
    double value = number(name, static_cast<double>(fallback), static_cast<double>(low), static_cast<double>(high));
    if (value != static_cast<double>(static_cast<long>(value))) refuse("--" + name);
    return static_cast<long>(value);
  }

  [[noreturn]] void refuse(const std::string& name) const {
    fprintf(stderr, "bad option %s\n%s", name.c_str(), usage_);
    exit(1);
  }

 private:
  const char* usage_;
  std::map<std::string, std::string> values_;
};

}  // namespace bench
