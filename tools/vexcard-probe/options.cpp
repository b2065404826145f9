#include "tools/vexcard-probe/options.h"

#include <cerrno>
#include <cstdlib>

namespace probe {
namespace {

// A whole decimal (or 0x hexadecimal) number in [low, high]; false otherwise.
bool parseNumber(const std::string& text, unsigned long long low, unsigned long long high,
                 unsigned long long& value) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text.c_str(), &end, 0);
  return errno == 0 && *end == '\0' && value >= low && value <= high;
}

}  // namespace

Command parseArguments(const std::vector<std::string>& arguments, Options& options,
                       std::string& error) {
  Command command = Command::Run;
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string option = arguments[i];
    std::string value;
    bool inlineValue = false;
    if (option.rfind("--", 0) == 0 && option.find('=') != std::string::npos) {
      value = option.substr(option.find('=') + 1);
      option = option.substr(0, option.find('='));
      inlineValue = true;
    }
    // The value of an option that takes one: inline (--timeout=5) or the next argument.
    auto takeValue = [&](const char* what) {
      if (inlineValue) return true;
      if (i + 1 >= arguments.size()) {
        error = option + " needs a value (" + what + ")";
        return false;
      }
      value = arguments[++i];
      return true;
    };
    auto flag = [&](bool& target) {
      if (inlineValue) {
        error = option + " takes no value (got '" + value + "')";
        return false;
      }
      target = true;
      return true;
    };
    unsigned long long number = 0;
    if (option == "--help" || option == "-h") {
      if (inlineValue) return error = option + " takes no value", Command::BadUsage;
      return Command::Help;
    } else if (option == "--version") {
      if (inlineValue) return error = option + " takes no value", Command::BadUsage;
      return Command::Version;
    } else if (option == "--watch") {
      if (!flag(options.watch)) return Command::BadUsage;
    } else if (option == "--json") {
      if (!flag(options.json)) return Command::BadUsage;
    } else if (option == "--no-card") {
      if (!flag(options.noCard)) return Command::BadUsage;
    } else if (option == "--library") {
      if (!takeValue("a library path")) return Command::BadUsage;
      if (value.empty()) return error = "--library: the path is empty", Command::BadUsage;
      options.library = value;
    } else if (option == "--apdu") {
      if (!takeValue("hexadecimal bytes")) return Command::BadUsage;
      Bytes apdu;
      if (!parseHex(value, apdu) || apdu.size() < 4) {
        error = "--apdu: '" + value +
                "' is not a command APDU (at least 4 bytes as hexadecimal pairs, e.g. \"00 A4 04 00 00\")";
        return Command::BadUsage;
      }
      options.apdu = std::move(apdu);
    } else if (option == "--client-id") {
      if (!takeValue("a number")) return Command::BadUsage;
      if (!parseNumber(value, 1, 0xFFFFFFFFull, number)) {
        error = "--client-id: '" + value + "' is not a client id (1 to 4294967295)";
        return Command::BadUsage;
      }
      options.clientId = static_cast<uint32_t>(number);
    } else if (option == "--timeout") {
      if (!takeValue("milliseconds")) return Command::BadUsage;
      if (!parseNumber(value, 1, 600000, number) || value.rfind("0x", 0) == 0) {
        error = "--timeout: '" + value + "' is not a time in milliseconds (1 to 600000)";
        return Command::BadUsage;
      }
      options.timeoutMs = static_cast<int>(number);
    } else if (option == "--explain-trace") {
      if (!takeValue("a trace file")) return Command::BadUsage;
      if (value.empty()) return error = "--explain-trace: the file name is empty", Command::BadUsage;
      options.explainTrace = value;
      command = Command::ExplainTrace;
    } else if (option.rfind("-", 0) == 0) {
      error = "unknown option '" + arguments[i] + "'";
      return Command::BadUsage;
    } else {
      error = "unexpected argument '" + arguments[i] + "' (the probe takes options only)";
      return Command::BadUsage;
    }
  }
  return command;
}

std::string usageText(const std::string& defaultLibrary) {
  return "usage: vexcard-probe [--library PATH] [--apdu HEX] [--client-id N] [--timeout MS]\n"
         "                     [--no-card] [--watch] [--json]\n"
         "       vexcard-probe --explain-trace FILE [--json]\n"
         "       vexcard-probe --version | --help\n"
         "Loads the VEXCARD channel library as an RDP client does and plays the server:\n"
         "adds a client, lists the readers, watches their states, connects to each card,\n"
         "reads its ATR, sends one APDU (default SELECT 00 A4 04 00 00) and cleans up.\n"
         "Before that it reports the settings source, the tracing, the PC/SC library and\n"
         "where the remote-desktop clients look for the plugin.\n"
         "  --library PATH        the library to load (default " + defaultLibrary + ")\n"
         "  --apdu HEX            the command APDU to send, e.g. \"00 A4 04 00 07 A0 00 00 00 03 10 10\"\n"
         "  --client-id N         the client id the probe uses (default 1)\n"
         "  --timeout MS          how long to wait for each response (default 5000)\n"
         "  --no-card             stop at the reader list: no card is needed\n"
         "  --watch               keep showing reader and card events until interrupted\n"
         "  --json                JSON lines on stdout (schema 1), one object per line\n"
         "  --explain-trace FILE  print a trace file with command and result names\n"
         "  --version             print the version and stop\n"
         "Exit status: 0 the channel works and a card answered (with --no-card: the service\n"
         "lists readers); 1 the channel misbehaved; 2 the library could not be loaded or\n"
         "refused the channel; 3 no PC/SC service (not running, or its library not\n"
         "loadable); 4 no reader; 5 readers but no card that answers; 64 bad usage.\n";
}

}  // namespace probe
