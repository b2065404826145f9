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
// reportAllAgain makes the next poll forget what was reported, as after a start: every
// reader is reported afresh, and with no reader the readers-gone report is sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/pcsc.h"
#include "runtime/os_wrappers.h"

class COutBox;

class CGetStatusChangeData {
 public:
  explicit CGetStatusChangeData(COutBox& outBox);
  // Stops the thread and releases the context: at most about 1.1 s plus one listing. A
  // monitor that was never started makes no PC/SC call. Raises nothing.
  ~CGetStatusChangeData();
  CGetStatusChangeData(const CGetStatusChangeData&) = delete;
  CGetStatusChangeData& operator=(const CGetStatusChangeData&) = delete;

  // Opens the context and starts the thread; nothing when already started. Raises
  // CGeneralErrorException when either cannot be had (the monitor stays not started).
  void start();

  // Any thread: the next poll reports every reader afresh (for a report the server may
  // not have received). Raises nothing.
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

  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  OsHandle thread_ = nullptr;
  std::vector<Entry> knownReaders_;
  COutBox& outBox_;
  std::atomic<bool> started_{false};
  std::atomic<bool> reportAgain_{false};
  uint32_t hContext_ = 0;
};
