// Reading a trace back: records split at their headers, numbers named, lines outside any
// record kept and marked, JSON lines typed.
#include "tools/vexcard-probe/explain_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace probe {
namespace {

TEST(ExplainTrace, NamesTheNumbersTheRecordsKeep) {
  static const struct {
    const char* message;
    const char* explained;
  } cases[] = {
      {"in The Parser::response, CMD = 1b", "in The Parser::response, CMD = 1b (CMD_RESPONSE_SCARD_ESTABLISH_CONTEXT)"},
      {"After SCardConnect, rv = 8010002e", "After SCardConnect, rv = 8010002e (SCARD_E_NO_READERS_AVAILABLE)"},
      {"SCardTransmit = 0", "SCardTransmit = 0 (SCARD_S_SUCCESS)"},
      {"after SCardEstablishContext = 8010001d", "after SCardEstablishContext = 8010001d (SCARD_E_NO_SERVICE)"},
      {"After SCardBeginTransaction rv = 0, hCard = 5a3c", "After SCardBeginTransaction rv = 0 (SCARD_S_SUCCESS), hCard = 5a3c"},
      {"B4 SCardConnect hContext= 3dbce8d2", "B4 SCardConnect hContext= 3dbce8d2"},
      {"Error reply larger than the winstation driver takes, CMD = 19",
       "Error reply larger than the winstation driver takes, CMD = 19 (CMD_RESPONSE_SCARD_TRANSMIT)"},
      {"SCardStatus = 1234", "SCardStatus = 1234 (unknown)"},
      {"vexVCClientSC version 0.1.0", "vexVCClientSC version 0.1.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(explainMessage(c.message), c.explained);
}

std::string explained(const std::string& trace, bool json) {
  std::istringstream in(trace);
  std::FILE* file = std::tmpfile();
  Output out(json, file);
  explainTrace(in, out);
  std::rewind(file);
  std::string text;
  char buffer[512];
  while (size_t got = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, got);
  std::fclose(file);
  return text;
}

// As the writer leaves it: each record opens with an empty line; from Windows, CR LF.
const char kTrace[] =
    "torn end of an earlier record\n"
    "\nTIME: day = 3 time = 9:5:7:42 PId = 1a2b TId = ff \nvexVCClientSC version 0.1.0\n"
    "\r\nTIME: day = 3 time = 17:45:59:7 PId = 1a2b TId = 100 \r\nSCardTransmit = 8010002e\r\n"
    "\nTIME: day = 31 time = 23:59:59:999 PId = 1a2b TId = ff \nfirst line\nsecond line = 0\n";

TEST(ExplainTrace, PrintsEachRecordWithItsTimeAndIds) {
  EXPECT_EQ(explained(kTrace, false),
            "(not in a record) torn end of an earlier record\n"
            "day 3 09:05:07.042 pid 6699 tid 255: vexVCClientSC version 0.1.0\n"
            "day 3 17:45:59.007 pid 6699 tid 256: SCardTransmit = 8010002e (SCARD_E_NO_READERS_AVAILABLE)\n"
            "day 31 23:59:59.999 pid 6699 tid 255: first line\n"
            "    second line = 0\n");
}

TEST(ExplainTrace, JsonLinesCarryTheNumbersTyped) {
  const std::string json = explained(kTrace, true);
  EXPECT_NE(json.find("{\"schema\":1,\"type\":\"trace_text\",\"text\":\"torn end of an earlier record\"}\n"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("{\"schema\":1,\"type\":\"trace_record\",\"day\":3,\"time\":\"17:45:59.007\",\"pid\":6699,"
                      "\"tid\":256,\"text\":\"SCardTransmit = 8010002e\",\"explained\":\"SCardTransmit = 8010002e "
                      "(SCARD_E_NO_READERS_AVAILABLE)\",\"values\":[{\"field\":\"SCardTransmit\",\"value\":2148532270,"
                      "\"name\":\"SCARD_E_NO_READERS_AVAILABLE\"}]}\n"),
            std::string::npos)
      << json;
}

TEST(ExplainTrace, AFileWithoutRecordsHasNone) {
  std::istringstream in("not a trace\n");
  std::FILE* file = std::tmpfile();
  Output out(false, file);
  EXPECT_EQ(explainTrace(in, out), 0);
  std::fclose(file);
}

}  // namespace
}  // namespace probe
