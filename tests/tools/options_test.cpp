// The probe's command line: what each argument sets, and that a wrong one is named with
// what is wrong with it.
#include "tools/vexcard-probe/options.h"

#include <gtest/gtest.h>

namespace probe {
namespace {

TEST(ProbeOptions, ValuesAndFlagsAreRead) {
  Options options;
  std::string error;
  ASSERT_EQ(parseArguments({"--library", "/x.so", "--apdu", "00 84 00 00 08", "--client-id=7", "--timeout", "250",
                            "--watch", "--json", "--no-card"},
                           options, error),
            Command::Run)
      << error;
  EXPECT_EQ(options.library, "/x.so");
  EXPECT_EQ(options.apdu, (Bytes{0x00, 0x84, 0x00, 0x00, 0x08}));
  EXPECT_EQ(options.clientId, 7u);
  EXPECT_EQ(options.timeoutMs, 250);
  EXPECT_TRUE(options.watch && options.json && options.noCard);
}

TEST(ProbeOptions, CommandsOtherThanASession) {
  static const struct {
    std::vector<std::string> arguments;
    Command command;
  } cases[] = {
      {{"--help"}, Command::Help},
      {{"-h"}, Command::Help},
      {{"--version"}, Command::Version},
      {{"--explain-trace", "t.log"}, Command::ExplainTrace},
      {{"--json", "--explain-trace=t.log"}, Command::ExplainTrace},
  };
  for (const auto& c : cases) {
    Options options;
    std::string error;
    EXPECT_EQ(parseArguments(c.arguments, options, error), c.command) << c.arguments.front();
  }
}

TEST(ProbeOptions, BadUsageNamesTheArgumentAndWhy) {
  static const struct {
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"stray"}, "unexpected argument 'stray' (the probe takes options only)"},
      {{"--timeout"}, "--timeout needs a value (milliseconds)"},
      {{"--timeout", "abc"}, "--timeout: 'abc' is not a time in milliseconds (1 to 600000)"},
      {{"--timeout", "0"}, "--timeout: '0' is not a time in milliseconds (1 to 600000)"},
      {{"--timeout", "600001"}, "--timeout: '600001' is not a time in milliseconds (1 to 600000)"},
      {{"--timeout", "-5"}, "--timeout: '-5' is not a time in milliseconds (1 to 600000)"},
      {{"--timeout=12ms"}, "--timeout: '12ms' is not a time in milliseconds (1 to 600000)"},
      {{"--client-id", "0"}, "--client-id: '0' is not a client id (1 to 4294967295)"},
      {{"--client-id", "4294967296"}, "--client-id: '4294967296' is not a client id (1 to 4294967295)"},
      {{"--apdu", "00 A4"}, "--apdu: '00 A4' is not a command APDU (at least 4 bytes as hexadecimal pairs, e.g. \"00 A4 04 00 00\")"},
      {{"--apdu", "0 A4 04 00"}, "--apdu: '0 A4 04 00' is not a command APDU (at least 4 bytes as hexadecimal pairs, e.g. \"00 A4 04 00 00\")"},
      {{"--library", ""}, "--library: the path is empty"},
      {{"--library"}, "--library needs a value (a library path)"},
      {{"--json=yes"}, "--json takes no value (got 'yes')"},
      {{"--version=2"}, "--version takes no value"},
      {{"--explain-trace"}, "--explain-trace needs a value (a trace file)"},
  };
  for (const auto& c : cases) {
    Options options;
    std::string error;
    EXPECT_EQ(parseArguments(c.arguments, options, error), Command::BadUsage) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace probe
