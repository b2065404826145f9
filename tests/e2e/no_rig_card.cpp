#include "tests/e2e/card_slot.h"

namespace e2e {

// Built when the project has no PC/SC rig (tests/rig) to take the virtual card from.
std::unique_ptr<CardSlot> makeRigCard(uint32_t, std::string& problem) {
  problem = "the PC/SC rig's virtual card (tests/rig, target vex_rig) is not built";
  return nullptr;
}

}  // namespace e2e
