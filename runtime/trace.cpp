#include "runtime/trace.h"

#include <cstring>

#include "platform/mutex.h"
#include "platform/log_file.h"
#include "platform/lasting_global.h"
#include "platform/process.h"

// Lasting: threads still running at exit or unload trace to the end. Without a lookup
// until the product library binds it to the settings store; made after the settings
// manager it then reads through, so destroyed before it (platform/lasting_global.h).
namespace {
os::LastingGlobal<CTraceFile> gTraceStorage VEX_LOAD_ORDER(os::kLoadRankTrace)(
    "TraceFileLogName_vexVCClientSC", nullptr);
}  // namespace
constinit CTraceFile& gTrace = gTraceStorage.object;

CTraceFile::CTraceFile(const char* keyName, NameLookup lookup)
    : keyName_(keyName), lookup_(lookup) {}

CTraceFile::~CTraceFile() {
  if (lockRecords()) {
    file_.close();
    unlockRecords();
  }
  if (os::Handle lock = recordLock_.exchange(nullptr)) os::closeHandle(lock);
}

CTraceFile::NameLookup CTraceFile::setLookup(NameLookup lookup) {
  if (!lockRecords()) return nullptr;
  const NameLookup replaced = lookup_;
  lookup_ = lookup;
  unlockRecords();
  return replaced;
}

// A record abandoned by a thread that was ended inside it (or returned there) is written
// out as far as it got by the next record, which starts with a line end, so it stays
// readable. A thread that starts a record inside its own (a value that traces) gets the
// lock again: the outer record goes out as far as it got, then the inner one, then the
// rest of the outer one.
bool CTraceFile::lockRecords() {
  os::Handle lock = recordLock_.load(std::memory_order_acquire);
  if (lock == nullptr) {
    os::Handle created = os::createMutex(nullptr);
    if (created == nullptr) return false;
    if (recordLock_.compare_exchange_strong(lock, created, std::memory_order_acq_rel))
      lock = created;
    else
      os::closeHandle(created);  // another thread was first
  }
  const os::WaitResult acquired = os::waitForSingleObject(lock, os::kInfinite);
  return acquired == os::WaitResult::Signalled || acquired == os::WaitResult::Abandoned;
}

void CTraceFile::setFirstRecord(const char* text) {
  if (!lockRecords()) return;
  firstRecord_ = text;
  unlockRecords();
}

void CTraceFile::unlockRecords() { os::releaseMutex(recordLock_.load(std::memory_order_acquire)); }

// Follows the setting: reopens when the looked-up name differs from the current one, and
// when the path no longer names the file held (rotated, removed or replaced). The path is
// looked at once per millisecond of the clock, not for every record: next to the write a
// stat cost two to three times as much again on a loaded machine, and records that follow
// a rotation within the same millisecond may as well go to the file rotated.
void CTraceFile::selectFile(const os::LocalTime& now) {
  bool found = false;
  try {
    found = lookup_ != nullptr && lookup_(keyName_, lookedUp_);
  } catch (...) {
    found = false;
  }
  // Names are taken as the file system reads them: up to the first zero.
  const std::string_view name = found ? std::string_view(lookedUp_.c_str()) : std::string_view();
  if (name.empty()) {
    file_.close();
    open_ = false;
    currentName_.clear();
    return;
  }
  if (open_ && currentName_ == name) {
    // A name whose file could not be opened is not tried again until the name changes.
    if (!file_.isOpen()) return;
    const uint64_t millisecond =
        ((((uint64_t{now.day} * 24 + now.hour) * 60 + now.minute) * 60 + now.second) * 1000) +
        now.milliseconds;
    if (millisecond == pathCheckedAt_) return;
    pathCheckedAt_ = millisecond;
    if (file_.stillAtPath()) return;
  } else {
    file_.close();
    open_ = false;
    currentName_.assign(name);
  }
  os::FileError ignored;
  file_.open(currentName_, ignored);
  open_ = true;  // also when opening failed: records are then dropped until the name changes
}

void CTraceFile::append(std::string_view text) {
  // Room is kept for the mark of a cut record and its line end.
  constexpr size_t kLimit = kMaxRecordBytes - kCutMarkRoom - 1;
  if (text.empty()) return;
  if (bytesCut_ == 0 && text.size() <= kLimit - recordSize_) {
    std::memcpy(record_ + recordSize_, text.data(), text.size());
    recordSize_ += text.size();
    return;
  }
  const size_t taken = bytesCut_ == 0 ? kLimit - recordSize_ : 0;
  if (taken != 0) std::memcpy(record_ + recordSize_, text.data(), taken);
  recordSize_ += taken;
  bytesCut_ += text.size() - taken;
}

// One write of what the record holds; a failed one loses this record alone.
void CTraceFile::writeOutRecord() {
  if (recordSize_ != 0 && file_.isOpen()) file_.appendText(std::string_view(record_, recordSize_));
  recordSize_ = 0;
  bytesCut_ = 0;
}

namespace {

// Decimal or lowercase hexadecimal digits without leading zeros, written backwards from
// `end`; answers where they start.
char* putDigits(char* end, uint64_t value, unsigned base) {
  static const char kDigits[] = "0123456789abcdef";
  do {
    *--end = kDigits[value % base];
    value /= base;
  } while (value != 0);
  return end;
}

// Appends the digits of `value` at `out`; answers the end.
char* appendDigits(char* out, uint64_t value, unsigned base) {
  char digits[20];
  char* const end = digits + sizeof digits;
  const char* start = putDigits(end, value, base);
  while (start != end) *out++ = *start++;
  return out;
}

char* appendText(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

}  // namespace

TraceRecord CTraceFile::write(std::string_view message) {
  if (!lockRecords()) return TraceRecord(nullptr);
  TraceRecord record(this);
  try {
    writeOutRecord();  // the part of an outer record of this thread's made so far
    const os::LocalTime now = os::localTime();
    selectFile(now);
    if (file_.isOpen() && firstRecord_ != nullptr && !firstRecordWritten_) {
      firstRecordWritten_ = true;
      write(firstRecord_);  // a record of its own, ended here; the lock is recursive
    }
    if (file_.isOpen()) {
      char header[128];  // 40 bytes of fixed text and at most 5 * 5 + 2 * 8 digits
      char* out = appendText(header, "\nTIME: day = ");
      out = appendDigits(out, now.day, 10);
      out = appendText(out, " time = ");
      out = appendDigits(out, now.hour, 10);
      *out++ = ':';
      out = appendDigits(out, now.minute, 10);
      *out++ = ':';
      out = appendDigits(out, now.second, 10);
      *out++ = ':';
      out = appendDigits(out, now.milliseconds, 10);
      out = appendText(out, " PId = ");
      out = appendDigits(out, os::currentProcessId(), 16);
      out = appendText(out, " TId = ");
      out = appendDigits(out, os::currentThreadId(), 16);
      out = appendText(out, " \n");
      append(std::string_view(header, static_cast<size_t>(out - header)));
      append(message);
    }
  } catch (...) {
  }
  return record;
}

// The record goes out whole, with a line end, in one write; a record that was cut says
// how much it left out.
void CTraceFile::endRecord() {
  if (file_.isOpen()) {
    if (bytesCut_ != 0) {
      char mark[kCutMarkRoom];
      char* out = appendText(mark, " [record cut: ");
      out = appendDigits(out, bytesCut_, 10);
      out = appendText(out, " bytes left out]");
      std::memcpy(record_ + recordSize_, mark, static_cast<size_t>(out - mark));
      recordSize_ += static_cast<size_t>(out - mark);
    }
    record_[recordSize_++] = '\n';
    writeOutRecord();
  }
  recordSize_ = 0;
  bytesCut_ = 0;
  unlockRecords();
}

TraceRecord::TraceRecord(TraceRecord&& other) noexcept : writer_(other.writer_) {
  other.writer_ = nullptr;
}

TraceRecord::~TraceRecord() {
  if (writer_ != nullptr) writer_->endRecord();
}

TraceRecord& TraceRecord::operator<<(std::string_view text) {
  if (writer_ != nullptr && writer_->file_.isOpen()) writer_->append(text);
  return *this;
}

// Values are written in lowercase hexadecimal without prefix or leading zeros.
TraceRecord& TraceRecord::appendNumber(uint64_t value) {
  if (writer_ != nullptr && writer_->file_.isOpen()) {
    char digits[16];
    char* const end = digits + sizeof digits;
    const char* start = putDigits(end, value, 16);
    writer_->append(std::string_view(start, static_cast<size_t>(end - start)));
  }
  return *this;
}
