// vexcard-probe --explain-trace: a trace file of the library printed with the names of the
// numbers its records keep (channel commands, PC/SC results), record by record.
#pragma once

#include <istream>
#include <string>

#include "tools/vexcard-probe/report.h"

namespace probe {

// The message with a name after each number it knows: "CMD = 1b" gains
// " (CMD_RESPONSE_SCARD_ESTABLISH_CONTEXT)", "rv = 8010002e" and "SCardTransmit = 0"
// gain the result's name. `values`, when given, receives one object per named number.
std::string explainMessage(const std::string& message, std::vector<JsonObject>* values = nullptr);

// Prints every record of the trace; answers how many there were. Text outside any
// record (a file that is no trace, a torn first record) is printed as it is, marked.
int explainTrace(std::istream& trace, Output& out);

}  // namespace probe
