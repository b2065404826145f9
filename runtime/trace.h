// The trace writer: every diagnostic line of the system goes through gTrace.
//
//   gTrace.write("After SCardConnect, rv = ") << rv;
//
// write() looks the file name up (tracing is off when there is none), starts a record
// with its header and the message, and returns a TraceRecord that holds the writer's lock:
// values appended to it are written in lowercase hexadecimal, texts as they are, and the
// record ends (line end, flush, unlock) when the TraceRecord goes away. Nothing here raises;
// a record for which the lock cannot be had is dropped.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "platform/handle.h"

class CTraceFile;

class TraceRecord {
 public:
  TraceRecord(TraceRecord&& other) noexcept;
  ~TraceRecord();
  TraceRecord(const TraceRecord&) = delete;
  TraceRecord& operator=(const TraceRecord&) = delete;
  TraceRecord& operator=(TraceRecord&&) = delete;

  TraceRecord& operator<<(std::string_view text);
  TraceRecord& operator<<(const char* text) { return *this << std::string_view(text ? text : ""); }
  template <std::integral T>
  TraceRecord& operator<<(T value) {
    if constexpr (sizeof(T) <= 4)
      return appendNumber(static_cast<uint32_t>(value));
    else
      return appendNumber(static_cast<uint64_t>(value));
  }

 private:
  friend class CTraceFile;
  explicit TraceRecord(CTraceFile* writer) : writer_(writer) {}
  TraceRecord& appendNumber(uint64_t value);

  CTraceFile* writer_;  // null once moved from; the lock is held while set
};

class CTraceFile {
 public:
  using NameLookup = void (*)(const char* keyName, std::unique_ptr<char[]>& buffer,
                              uint32_t& length);

  CTraceFile(const char* keyName, NameLookup lookup);
  ~CTraceFile();
  CTraceFile(const CTraceFile&) = delete;
  CTraceFile& operator=(const CTraceFile&) = delete;

  TraceRecord write(std::string_view message);

  // Tests point the writer at a lookup of their own; the product keeps the settings one.
  void setLookup(NameLookup lookup);

 private:
  friend class TraceRecord;
  void selectFile();
  void endRecord();
  bool lockRecords();  // false when the lock cannot be had: the record is then dropped
  void unlockRecords();

  // Held from write() until the record ends. An operating-system mutex, recursive for its
  // owner: a thread ended by force inside a record hands it to the next writer as
  // abandoned, where a runtime mutex would stay locked for ever. Created at first use, so
  // that loading the library runs nothing.
  std::atomic<os::Handle> recordLock_{nullptr};
  std::ofstream stream_;
  std::unique_ptr<char[]> currentName_;
  bool open_ = false;
  const char* const keyName_;
  NameLookup lookup_;
};

extern CTraceFile& gTrace;  // platform/lasting_global.h

// One record of a fixed text, for the many "catch everything, trace, carry on" boundaries.
inline void traceLine(const char* text) noexcept {
  try {
    gTrace.write(text);
  } catch (...) {
  }
}
