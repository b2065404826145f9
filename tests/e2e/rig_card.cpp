#include "tests/e2e/card_slot.h"
#include "tests/rig/virtual_card.h"

namespace e2e {
namespace {

class RigCard final : public CardSlot {
 public:
  RigCard(uint16_t port, uint32_t delayMs) : card_(port) {
    vex::rig::CardAnswer answer = vex::rig::CardAnswer::echo();
    answer.delayMs = delayMs;
    card_.setAnswer(answer);
  }
  bool insert() override { return card_.insert(); }
  void remove() override { card_.remove(); }
  Bytes atr() const override { return card_.atr(); }

 private:
  vex::rig::VirtualCard card_;
};

}  // namespace

std::unique_ptr<CardSlot> makeRigCard(uint32_t delayMs, std::string& problem) {
  if (!vex::rig::VirtualCard::insideRig() || vex::rig::VirtualCard::rigPort() == 0) {
    problem = "not inside the PC/SC rig (tools/with-pcsc-rig.sh)";
    return nullptr;
  }
  return std::make_unique<RigCard>(vex::rig::VirtualCard::rigPort(), delayMs);
}

}  // namespace e2e
