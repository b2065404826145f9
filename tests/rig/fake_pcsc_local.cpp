// FakePcsc with the script in this process, installed as the engine's service.
#include "tests/rig/fake_pcsc.h"

#include "tests/rig/pcsc_script.h"

namespace vex::rig {

FakePcsc::FakePcsc() : local_(std::make_unique<PcscScript>()) { setPcscService(local_.get()); }

FakePcsc::~FakePcsc() {
  local_->setHungCalls(0);
  local_->holdCalls(false);
  setPcscService(nullptr);
}

bool FakePcsc::throughTheBinding() { return false; }

void FakePcsc::addReader(const std::string& name, uint32_t state, std::vector<uint8_t> atr) {
  local_->addReader(name, state, std::move(atr));
}
void FakePcsc::removeReader(const std::string& name) { local_->removeReader(name); }
void FakePcsc::setReaderState(const std::string& name, uint32_t state, std::vector<uint8_t> atr) {
  local_->setReaderState(name, state, std::move(atr));
}
void FakePcsc::failListings(uint32_t code) { local_->failListings(code); }
void FakePcsc::failWaits(uint32_t code) { local_->failWaits(code); }
void FakePcsc::failEstablish(uint32_t code) { local_->failEstablish(code); }
void FakePcsc::holdCalls(bool hold) { local_->holdCalls(hold); }
void FakePcsc::hangCalls(bool hang) { local_->setHungCalls(hang ? kEveryCall : 0); }
void FakePcsc::hangCall(ScriptCall call) { local_->setHungCalls(local_->hungCalls() | callBit(call)); }
int FakePcsc::callsInProgress() const { return local_->callsInProgress(); }
void FakePcsc::setAnswer(std::vector<uint8_t> answer) { local_->setAnswer(std::move(answer)); }
void FakePcsc::stopServiceWithLastReader(bool stop) { local_->stopServiceWithLastReader(stop); }
std::set<uint32_t> FakePcsc::openContexts() const { return local_->openContexts(); }
size_t FakePcsc::outstandingAllocations() const { return local_->outstandingAllocations(); }
int FakePcsc::establishCalls() const { return local_->establishCalls(); }
int FakePcsc::releaseCalls() const { return local_->releaseCalls(); }
int FakePcsc::cancelCalls() const { return local_->cancelCalls(); }
int FakePcsc::cancelledWaits() const { return local_->cancelledWaits(); }
int FakePcsc::timedOutWaits() const { return local_->timedOutWaits(); }
bool FakePcsc::awaitWaitInProgress(int timeoutMs) const { return local_->awaitWaitInProgress(timeoutMs); }

}  // namespace vex::rig
