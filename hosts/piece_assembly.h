// The server message a host hands over piece by piece. One that cannot be taken (a broken
// sequence, over its total or the bound, no memory for it) is `broken`: its pieces are let
// go, and the adapter still answers it once, when its last piece comes.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/trace.h"

struct PieceAssembly {
  bool active = false;  // a message is in progress
  bool broken = false;
  uint64_t total = 0;     // its announced length; 0 until the host has told it
  uint64_t received = 0;  // bytes of it that arrived, kept or let go
  std::vector<uint8_t> bytes;

  void reset() noexcept {
    active = false;
    broken = false;
    total = 0;
    received = 0;
    std::vector<uint8_t>().swap(bytes);  // gives the memory back; cannot raise
  }
  void breakOff(const char* why) {
    gTrace.write("Error VEXCARD piece sequence: ") << why;
    broken = true;
    std::vector<uint8_t>().swap(bytes);
  }
};
