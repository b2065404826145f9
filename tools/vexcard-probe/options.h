// The probe's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/vexcard-probe/wire.h"

namespace probe {

struct Options {
  std::string library;
  Bytes apdu = {0x00, 0xA4, 0x04, 0x00, 0x00};  // SELECT, no AID: the card's default application
  uint32_t clientId = 1;
  int timeoutMs = 5000;
  bool watch = false;
  bool json = false;
  bool noCard = false;       // the readers suffice: no card is connected to
  std::string explainTrace;  // a trace file to print with names, instead of a session
};

enum class Command { Run, Help, Version, ExplainTrace, BadUsage };

// Reads the arguments after the program name into `options` (which holds the defaults).
// BadUsage comes with `error` naming the argument and what is wrong with it.
Command parseArguments(const std::vector<std::string>& arguments, Options& options,
                       std::string& error);

// The usage text; `defaultLibrary` is the library loaded without --library.
std::string usageText(const std::string& defaultLibrary);

}  // namespace probe
