// Where the product's trace records go: the file named by a text setting, read from the
// settings store again for every record. The runtime's trace writer knows no settings; this
// binding hands it the lookup.
#pragma once

#include <optional>
#include <string>

// Looks up the trace file name stored under the writer's key name:
// "TraceFileLogName_vexVCServiceSC" and "TraceFileLogName_vexVCAPISC" name their own
// settings, every other name this library's "TraceFileLogName_vexVCClientSC". The user's
// value wins over the machine's (the machine's alone while its useSysDef policy is on).
// Answers the setting's bytes as stored (a stored terminating zero stays in them; the
// writer takes the name up to its first zero), or nothing when there is no value or an
// empty one (tracing is off). Raises nothing. Not for two threads at once: the trace
// writer calls it inside its record lock.
std::optional<std::string> lookupTraceFileName(const char* keyName);
// The same for the trace writer (CTraceFile::NameLookup): true with the bytes in `name`,
// whose room is used again, so that a name found unchanged costs no allocation; false
// (tracing off) with `name` holding anything.
bool lookupTraceFileName(const char* keyName, std::string& name);

namespace vex {
// Points gTrace at lookupTraceFileName: the library's entries do it before anything else,
// and so do the tests and benchmarks that trace through the settings store.
void bindTraceToSettings() noexcept;

// Test seam: the next `count` lookups fail as if memory ran out.
void failTraceLookups(unsigned count);
}  // namespace vex
