// CGetStatusChangeData: the reader status monitor. With a PC/SC context of its own it
// reports every change of the readers and their cards into the outbox, unasked.
//
// Each poll lists the readers, brings the known-reader list up to date (a reader keeps
// its place while it stays; new readers go last), waits up to 1000 ms for a state that
// differs from the one last reported, and reports: result 0, the reader count, then five
// items per reader (name with its zero, current state, event state, ATR length, the 36
// ATR bytes). A failed wait is reported as its result alone, the last reader leaving as
// SCARD_E_NO_READERS_AVAILABLE alone. Polls are 100 ms apart, so reports are too.
//
// The thread establishes its context at its first poll and releases it as it ends: the
// channel thread makes no PC/SC call for the monitor, so a service that does not answer
// never holds it up. When the service goes away (a listing or the wait answers
// SCARD_E_SERVICE_STOPPED, SCARD_E_NO_SERVICE, SCARD_E_INVALID_HANDLE or pcsc-lite's
// SCARD_F_COMM_ERROR) the monitor releases its context and establishes a new one at its
// next polls, which back off from 100 ms to 1 s while the service stays away. The server
// hears of an outage once: the failed wait's report, or the readers-gone report when a
// listing failed; once a context is had again, every reader is reported afresh, as after
// a start.
//
// Stopping tells the thread to end and has its wait cancelled by a short-lived thread of
// its own (a cancel may hang with the service); a thread that has not ended within
// kStopWait is given up, as a worker is: everything it touches afterwards lives in a block
// it owns jointly with the monitor (see "The status monitor: outages and stops" in
// docs/ARCHITECTURE.md), and what it would still report goes nowhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "channel/thread_budget.h"
#include "runtime/os_wrappers.h"

class COutBox;

class CGetStatusChangeData {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a stop waits for the thread (from beginStop) before giving it up.
  static constexpr std::chrono::milliseconds kStopWait{60};

  // `claim`: the thread's place in its connection's budget of monitor threads, held until
  // the thread (and its stopper) have ended (none: not counted).
  explicit CGetStatusChangeData(COutBox& outBox,
                                std::unique_ptr<CThreadBudget::Claim> claim = nullptr);
  // Stops the monitor (beginStop, if not yet) and waits for its thread until kStopWait
  // after beginStop, then gives it up. A wait in progress is cancelled, so a monitor on a
  // service that answers ends within a few milliseconds. Makes no PC/SC call. Raises
  // nothing.
  ~CGetStatusChangeData();
  CGetStatusChangeData(const CGetStatusChangeData&) = delete;
  CGetStatusChangeData& operator=(const CGetStatusChangeData&) = delete;

  // Starts the thread (which establishes the context); nothing when already started.
  // Raises CGeneralErrorException when the thread cannot be had (the monitor stays not
  // started). Makes no PC/SC call.
  void start();

  // Tells the thread to end and has its wait cancelled; returns at once. Raises nothing.
  void beginStop() noexcept;

  // Any thread: the server did not receive the last report (it was too large to send, and
  // its failure form went instead). Rebuilding it at once would only lose it again: the
  // monitor reports at the next change of a reader, at its own pace, and a reader gone
  // since then (the next report may now fit) counts as such a change. Raises nothing.
  void reportLost() noexcept;

  struct Shared;

 private:
  COutBox& outBox_;
  std::unique_ptr<CThreadBudget::Claim> claim_;  // handed to the thread at start
  std::shared_ptr<Shared> shared_;               // from start on
  os::UniqueHandle thread_;
  os::UniqueHandle stopper_;  // the thread that cancels the wait while the monitor stops
  bool stopBegun_ = false;
  Clock::time_point stopBegan_;
};
