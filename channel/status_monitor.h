// CGetStatusChangeData: the reader status monitor. With a PC/SC context of its own it
// reports every change of the readers and their cards into the outbox, unasked.
//
// Each poll lists the readers, brings the known-reader list up to date (a reader keeps
// its place while it stays; new readers go last), waits up to 1000 ms for a state that
// differs from the one last reported, and reports: result 0, the reader count, then five
// items per reader (name with its zero, current state, event state, ATR length, the 36
// ATR bytes). A failed wait is reported as its result alone, the last reader leaving as
// SCARD_E_NO_READERS_AVAILABLE alone. Polls are 100 ms apart.
//
// When the service goes away (a listing or the wait answers SCARD_E_SERVICE_STOPPED,
// SCARD_E_NO_SERVICE, SCARD_E_INVALID_HANDLE or pcsc-lite's SCARD_F_COMM_ERROR) the
// monitor releases its context and establishes a new one at its next polls, which back
// off from 100 ms to 1 s while the service stays away. The server hears of an outage once:
// the failed wait's report, or the readers-gone report when a listing failed; once a
// context is had again, every reader is reported afresh, as after a start.
//
// reportAllAgain makes the next poll forget what was reported, as after a start: every
// reader is reported afresh, and with no reader the readers-gone report is sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/pcsc.h"
#include "runtime/lockable.h"
#include "runtime/os_wrappers.h"

class COutBox;

class CGetStatusChangeData {
 public:
  explicit CGetStatusChangeData(COutBox& outBox);
  // Stops the thread and releases the context. The wait in progress is cancelled, so this
  // takes a few milliseconds; at most about 1.1 s plus one listing where the service
  // cannot cancel. A monitor that was never started makes no PC/SC call. Raises nothing.
  ~CGetStatusChangeData();
  CGetStatusChangeData(const CGetStatusChangeData&) = delete;
  CGetStatusChangeData& operator=(const CGetStatusChangeData&) = delete;

  // Opens the context and starts the thread; nothing when already started. Raises
  // CGeneralErrorException when either cannot be had (the monitor stays not started).
  void start();

  // Any thread: the next poll reports every reader afresh (for a report the server may
  // not have received); a wait in progress is cut short for it. Raises nothing.
  void reportAllAgain() noexcept;

 private:
  struct Entry {
    std::unique_ptr<char[]> name;  // zero-terminated
    uint32_t currentState = 0;
    uint32_t eventState = 0;
    uint32_t atrLength = 0;
    uint8_t atr[os::pcsc::kAtrFieldSize] = {};
  };

  static uint32_t statusThread(void* self);
  void pollReaders();
  // Brings knownReaders in line with the multi-string `readers` (null: no readers).
  void updateKnownReaders(const char* readers, uint32_t length);
  void sendSingleItemReport(uint32_t value);

  // The context, for the monitor thread: had again when lost, dropped when the service
  // went away. cancelWait may be called from any thread.
  bool ensureContext();
  void dropContext();
  void serviceLost(uint32_t result, bool inWait);
  void serviceAnswered();
  uint32_t pauseMs() const;
  void cancelWait() noexcept;

  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  os::UniqueHandle thread_;
  os::UniqueHandle wakeUp_;  // ends the pause between polls early
  std::vector<Entry> knownReaders_;
  COutBox& outBox_;
  std::atomic<bool> started_{false};
  std::atomic<bool> reportAgain_{false};
  CLockable contextLock_;  // hContext_ and haveContext_, against cancelWait
  uint32_t hContext_ = 0;
  bool haveContext_ = false;
  // The monitor thread's alone: the current outage, if any.
  bool lossReported_ = false;     // the server has been told
  bool establishTraced_ = false;  // a failed re-establish has been traced
  uint32_t pollsWithoutService_ = 0;
};
