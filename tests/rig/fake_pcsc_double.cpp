// FakePcsc scripting the WinSCard double, which the real Windows binding calls.
#include "tests/rig/fake_pcsc.h"

#include "tests/rig/pcsc_script.h"
#include "tests/rig/winscard_double/control.h"

namespace vex::rig {

FakePcsc::FakePcsc() { vexDoubleReset(); }

FakePcsc::~FakePcsc() { vexDoubleReset(); }

bool FakePcsc::throughTheBinding() { return true; }

void FakePcsc::addReader(const std::string& name, uint32_t state, std::vector<uint8_t> atr) {
  vexDoubleAddReader(name.c_str(), state, atr.data(), static_cast<uint32_t>(atr.size()));
}
void FakePcsc::removeReader(const std::string& name) { vexDoubleRemoveReader(name.c_str()); }
void FakePcsc::setReaderState(const std::string& name, uint32_t state, std::vector<uint8_t> atr) {
  vexDoubleSetReaderState(name.c_str(), state, atr.data(), static_cast<uint32_t>(atr.size()));
}
void FakePcsc::failListings(uint32_t code) { vexDoubleFailListings(code); }
void FakePcsc::failWaits(uint32_t code) { vexDoubleFailWaits(code); }
void FakePcsc::failEstablish(uint32_t code) { vexDoubleFailEstablish(code); }
void FakePcsc::holdCalls(bool hold) { vexDoubleHoldCalls(hold ? 1 : 0); }
void FakePcsc::hangCalls(bool hang) { vexDoubleSetHungCalls(hang ? kEveryCall : 0); }
void FakePcsc::hangCall(ScriptCall call) { vexDoubleSetHungCalls(vexDoubleHungCalls() | callBit(call)); }
int FakePcsc::callsInProgress() const { return vexDoubleCallsInProgress(); }
void FakePcsc::setAnswer(std::vector<uint8_t> answer) {
  vexDoubleSetAnswer(answer.data(), static_cast<uint32_t>(answer.size()));
}
void FakePcsc::stopServiceWithLastReader(bool stop) { vexDoubleStopServiceWithLastReader(stop ? 1 : 0); }

std::set<uint32_t> FakePcsc::openContexts() const {
  std::vector<uint32_t> contexts(vexDoubleOpenContexts(nullptr, 0) + 16);
  const uint32_t count = vexDoubleOpenContexts(contexts.data(), static_cast<uint32_t>(contexts.size()));
  contexts.resize(std::min<size_t>(count, contexts.size()));
  return {contexts.begin(), contexts.end()};
}
size_t FakePcsc::outstandingAllocations() const { return vexDoubleOutstandingAllocations(); }
int FakePcsc::establishCalls() const { return vexDoubleEstablishCalls(); }
int FakePcsc::releaseCalls() const { return vexDoubleReleaseCalls(); }
int FakePcsc::cancelCalls() const { return vexDoubleCancelCalls(); }
int FakePcsc::cancelledWaits() const { return vexDoubleCancelledWaits(); }
int FakePcsc::timedOutWaits() const { return vexDoubleTimedOutWaits(); }
bool FakePcsc::awaitWaitInProgress(int timeoutMs) const {
  return vexDoubleAwaitWaitInProgress(timeoutMs) != 0;
}

}  // namespace vex::rig
