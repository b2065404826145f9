// The card in the reader the session uses, as far as the server can handle it: put in,
// pulled out, its ATR.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/e2e/wire.h"

namespace e2e {

class CardSlot {
 public:
  virtual ~CardSlot() = default;
  // The reader sees the card within its presence poll (about 0.4 s) after insert.
  virtual bool insert() = 0;
  virtual void remove() = 0;
  virtual Bytes atr() const = 0;
};

// The PC/SC rig's virtual card in the first slot ("Vex Virtual 00 00"), answering every
// command APDU with the command itself followed by 90 00, after `delayMs` (a card's own
// time; 0 answers at once). Nothing, and why in `problem`, outside the rig or where the
// virtual card is not built.
std::unique_ptr<CardSlot> makeRigCard(uint32_t delayMs, std::string& problem);

}  // namespace e2e
