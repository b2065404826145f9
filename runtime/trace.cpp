#include "runtime/trace.h"

#include <cstring>

#include "platform/mutex.h"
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
    if (open_) stream_.close();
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

// The record abandoned by a thread that was ended inside it may lack its line end; the
// next record starts with one, so it stays readable.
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

// Follows the setting: reopens only when the looked-up name differs from the open one.
void CTraceFile::selectFile() {
  std::optional<std::string> name;
  try {
    if (lookup_ != nullptr) name = lookup_(keyName_);
  } catch (...) {
    name.reset();
  }
  if (!name || name->empty()) {
    if (open_) {
      stream_.close();
      open_ = false;
    }
    currentName_.clear();
    return;
  }
  // Names compare as the file system reads them: up to the first zero.
  if (open_ && std::strcmp(currentName_.c_str(), name->c_str()) == 0) return;
  if (open_) {
    stream_.close();
    open_ = false;
  }
  currentName_ = std::move(*name);
  stream_.clear();
  stream_.open(currentName_.c_str(), std::ios::out | std::ios::app);
  open_ = true;  // also when opening failed: the stream then discards until the name changes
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

// The header is put together here and handed to the stream in one piece: formatting it
// through the stream, field by field, costs more than writing the record does.
TraceRecord CTraceFile::write(std::string_view message) {
  if (!lockRecords()) return TraceRecord(nullptr);
  TraceRecord record(this);
  try {
    selectFile();
    if (open_ && stream_.good() && firstRecord_ != nullptr && !firstRecordWritten_) {
      firstRecordWritten_ = true;
      write(firstRecord_);  // a record of its own, ended here; the lock is recursive
    }
    if (open_) {
      const os::LocalTime now = os::localTime();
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
      stream_.write(header, out - header);
      stream_.write(message.data(), static_cast<std::streamsize>(message.size()));
    }
  } catch (...) {
  }
  return record;
}

void CTraceFile::endRecord() {
  try {
    if (open_) {
      stream_.put('\n');
      stream_.flush();
    }
  } catch (...) {
  }
  unlockRecords();
}

TraceRecord::TraceRecord(TraceRecord&& other) noexcept : writer_(other.writer_) {
  other.writer_ = nullptr;
}

TraceRecord::~TraceRecord() {
  if (writer_ != nullptr) writer_->endRecord();
}

TraceRecord& TraceRecord::operator<<(std::string_view text) {
  try {
    if (writer_ != nullptr && writer_->open_)
      writer_->stream_.write(text.data(), static_cast<std::streamsize>(text.size()));
  } catch (...) {
  }
  return *this;
}

// Values are written in lowercase hexadecimal without prefix or leading zeros.
TraceRecord& TraceRecord::appendNumber(uint64_t value) {
  try {
    if (writer_ != nullptr && writer_->open_) {
      char digits[16];
      char* const end = digits + sizeof digits;
      const char* start = putDigits(end, value, 16);
      writer_->stream_.write(start, end - start);
    }
  } catch (...) {
  }
  return *this;
}
