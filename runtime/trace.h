// The trace writer: every diagnostic line of the system goes through gTrace.
//
//   gTrace.write("After SCardConnect, rv = ") << rv;
//
// write() looks the file name up through the writer's lookup (tracing is off when it
// answers none, and while there is no lookup: the product library binds gTrace to the
// settings store, trace_settings/trace_lookup.h), starts a record
// with its header and the message, and returns a TraceRecord that holds the writer's lock:
// values appended to it are written in lowercase hexadecimal, texts as they are, and the
// record ends (line end, one write of the whole record, unlock) when the TraceRecord goes
// away. A record holds at most kMaxRecordBytes: what goes beyond is left out and the record
// says how much. The file is opened through os::LogFile (platform/log_file.h: no link of
// another user's, no FIFO or device), and opened again when the path names another file
// than the one held (a rotation, a removal; the path is looked at once per millisecond). Nothing here raises; a record for which the
// lock cannot be had is dropped.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/handle.h"
#include "platform/log_file.h"
#include "platform/process.h"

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
  // True with the file name for the writer's key name in `name`, or false: tracing is off.
  // The writer opens the name up to its first zero. Called for every record, inside the
  // record lock; `name` is the writer's own text, whose room serves every record, so that
  // a lookup that finds the same name again allocates nothing.
  using NameLookup = bool (*)(const char* keyName, std::string& name);

  // The most one record takes, its first line end and last included (before Windows
  // turns line ends into CR LF): a record reaches the file in one write, whole, also
  // beside other processes writing the same file.
  static constexpr size_t kMaxRecordBytes = 64 * 1024;

  CTraceFile(const char* keyName, NameLookup lookup);
  ~CTraceFile();
  CTraceFile(const CTraceFile&) = delete;
  CTraceFile& operator=(const CTraceFile&) = delete;

  TraceRecord write(std::string_view message);

  // Takes the lookup for the records from now on (null: tracing off); answers the one it
  // replaces (null when the lock could not be had, and nothing changed).
  NameLookup setLookup(NameLookup lookup);

  // A record of this text goes into the trace once, before the first record that reaches a
  // file (the product library names its version so). The text is borrowed: it must last.
  void setFirstRecord(const char* text);

 private:
  friend class TraceRecord;
  void selectFile(const os::LocalTime& now);
  void append(std::string_view text);  // to the record being made, up to the bound
  void writeOutRecord();
  void endRecord();
  bool lockRecords();  // false when the lock cannot be had: the record is then dropped
  void unlockRecords();

  // Held from write() until the record ends. An operating-system mutex, recursive for its
  // owner: a thread ended by force inside a record hands it to the next writer as
  // abandoned, where a runtime mutex would stay locked for ever. Created at first use, so
  // that loading the library runs nothing.
  std::atomic<os::Handle> recordLock_{nullptr};
  os::LogFile file_;
  std::string currentName_;  // the looked-up name of the file, up to its first zero
  std::string lookedUp_;     // what the lookup answered for this record
  bool open_ = false;        // a name is current, also when its file could not be opened
  uint64_t pathCheckedAt_ = 0;  // the clock's millisecond of the last look at the path
  // The record being made, written out as a whole when it ends; a record left unfinished
  // by its thread is written out by the next one.
  char record_[kMaxRecordBytes];
  size_t recordSize_ = 0;
  uint64_t bytesCut_ = 0;    // what the record left out
  static constexpr size_t kCutMarkRoom = 64;  // " [record cut: <20 digits> bytes left out]"
  const char* const keyName_;
  NameLookup lookup_;
  const char* firstRecord_ = nullptr;
  bool firstRecordWritten_ = false;
};

extern CTraceFile& gTrace;  // platform/lasting_global.h

// One record of a fixed text, for the many "catch everything, trace, carry on" boundaries.
inline void traceLine(const char* text) noexcept {
  try {
    gTrace.write(text);
  } catch (...) {
  }
}
