// Measures the stacks of the threads that call the PC/SC service or write trace records:
// for its lifetime it stands in front of the engine's service and of the trace writer's
// file-name lookup, forwarding every call. For each calling thread it notes the stack the
// thread has (its reservation) and, on POSIX, the deepest the thread's stack has been used
// between the thread's first call and its last: at the first call the unused stack below
// is filled with a pattern, and at every call the lowest byte no longer holding it is
// found. A thread's calls reach the service and the trace file from its deepest frames,
// so that is the depth of the thread's deepest call (the frames of the call that paints
// are the only ones not covered, and they are no deeper than the calls that follow).
// Windows stacks grow through a guard page and cannot be filled ahead: there only the
// reservation is noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "runtime/pcsc.h"

namespace vex::rig {

struct StackUse {
  size_t reserved = 0;  // bytes of stack the thread has (with its static TLS on POSIX)
  size_t deepest = 0;   // bytes its own frames used at the deepest (0: not measured here)
};

class StackGauge final : public scard::Service {
 public:
  StackGauge();
  ~StackGauge();
  StackGauge(const StackGauge&) = delete;
  StackGauge& operator=(const StackGauge&) = delete;

  // True where `deepest` is measured: POSIX, unless ASan keeps frames elsewhere.
  static bool measuresDepth();

  // What every thread of the platform layer has used of its stack before its function
  // runs: glibc keeps the thread's static TLS at the top of its stack (large under TSan,
  // which also enlarges the stack by as much), then come the thread's start frames.
  // `deepest` does not count it.
  static size_t threadStartUse();

  // By thread id, every thread that called through the gauge.
  std::map<uint32_t, StackUse> threads() const;

  uint32_t establishContext(uint32_t scope, uint32_t& context) override;
  uint32_t releaseContext(uint32_t context) override;
  uint32_t listReaders(uint32_t context, char* buffer, uint32_t& length, char** allocated) override;
  uint32_t freeMemory(uint32_t context, const void* block) override;
  uint32_t connect(uint32_t context, const char* reader, uint32_t shareMode,
                   uint32_t preferredProtocols, uint32_t& card, uint32_t& activeProtocol) override;
  uint32_t reconnect(uint32_t card, uint32_t shareMode, uint32_t preferredProtocols,
                     uint32_t initialization, uint32_t& activeProtocol) override;
  uint32_t disconnect(uint32_t card, uint32_t disposition) override;
  uint32_t beginTransaction(uint32_t card) override;
  uint32_t endTransaction(uint32_t card, uint32_t disposition) override;
  uint32_t status(uint32_t card, char* readerName, uint32_t& readerNameLength, uint32_t& state,
                  uint32_t& protocol, uint8_t* atr, uint32_t& atrLength) override;
  uint32_t getAttrib(uint32_t card, uint32_t attributeId, uint8_t* buffer,
                     uint32_t& length) override;
  uint32_t transmit(uint32_t card, const scard::IoHeader& sendHeader, const uint8_t* command,
                    uint32_t commandLength, scard::IoHeader* receiveHeader, uint8_t* response,
                    uint32_t& responseLength) override;
  uint32_t getStatusChange(uint32_t context, uint32_t timeoutMs, scard::ReaderState* states,
                           uint32_t count) override;
  uint32_t cancel(uint32_t context) override;

  // Notes the calling thread's stack now. Any thread.
  void measure();

 private:
  template <class Call>
  uint32_t measured(Call call);

  scard::Service& next_;
  mutable std::mutex mutex_;
  std::map<uint32_t, StackUse> threads_;
};

}  // namespace vex::rig
