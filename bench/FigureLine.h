#pragma once

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

// What a benchmark program tells bench/run: its figures as one JSON object on one line.
inline void printFigures(const std::map<std::string, double>& figures) {
  std::ostringstream json;
  json << "{";
  const char* separator = "";
  for (const auto& [name, value] : figures) {
    json << separator << "\"" << name << "\": " << value;
    separator = ", ";
  }
  json << "}";
  std::printf("%s\n", json.str().c_str());
}
