// The scriptable PC/SC service (pcsc_script.h) as a test scripts it. For its lifetime the
// calls of the engine go to a fresh script: on builds with the WinSCard double
// (VEX_WINSCARD_DOUBLE: 64-bit Windows, under Wine) through the real Windows binding into
// the double, which Wine loads as winscard.dll; elsewhere to a script in this process,
// installed as the engine's service.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/pcsc.h"
#include "tests/rig/pcsc_script.h"

namespace vex::rig {

class FakePcsc final {
 public:
  FakePcsc();
  ~FakePcsc();
  FakePcsc(const FakePcsc&) = delete;
  FakePcsc& operator=(const FakePcsc&) = delete;

  // True when the calls go through the platform's PC/SC binding into the double.
  static bool throughTheBinding();

  // Readers, in the order the service lists them.
  void addReader(const std::string& name, uint32_t state = scard::kStateEmpty,
                 std::vector<uint8_t> atr = {});
  void removeReader(const std::string& name);
  void setReaderState(const std::string& name, uint32_t state, std::vector<uint8_t> atr = {});

  // The next listings / waits / establishes answer `code` (0 switches the failure off).
  void failListings(uint32_t code);
  void failWaits(uint32_t code);
  void failEstablish(uint32_t code);

  // While held, beginTransaction and transmit do not return (until released).
  void holdCalls(bool hold);
  // While hung, no call returns, as with a daemon stopped by SIGSTOP (see
  // PcscScript::setHungCalls); hangCalls(false) lets every hung call go.
  void hangCalls(bool hang);
  // From now on `call` hangs too, until hangCalls(false).
  void hangCall(ScriptCall call);
  // Calls of the service that have begun and not returned.
  int callsInProgress() const;
  // What transmit answers (90 00 until set).
  void setAnswer(std::vector<uint8_t> answer);
  // The service stops when its last reader goes (see PcscScript).
  void stopServiceWithLastReader(bool stop);

  // The service's own handles.
  std::set<uint32_t> openContexts() const;
  size_t outstandingAllocations() const;
  int establishCalls() const;
  int releaseCalls() const;
  int cancelCalls() const;
  // Waits cancelled while in progress, and waits that ran into their timeout.
  int cancelledWaits() const;
  int timedOutWaits() const;
  // Blocks until a wait is in progress on some context; false after `timeoutMs`.
  bool awaitWaitInProgress(int timeoutMs = 3000) const;

 private:
  std::unique_ptr<PcscScript> local_;  // in this process; none with the double
};

}  // namespace vex::rig
