#include "tools/vexcard-probe/explain_trace.h"

#include <algorithm>
#include <optional>
#include <regex>
#include <vector>

#include "tools/vexcard-probe/pcsc_names.h"

namespace probe {
namespace {

// The record header the trace writer puts before each message (decimal time fields,
// hexadecimal ids), followed by a space.
const std::regex kHeader(
    "TIME: day = ([0-9]+) time = ([0-9]+):([0-9]+):([0-9]+):([0-9]+) "
    "PId = ([0-9a-f]+) TId = ([0-9a-f]+) ?");

// "CMD = <hex>", "rv = <hex>" and "SCardName = <hex>": the numbers the records keep.
const std::regex kNumber("\\b(CMD|rv|SCard[A-Za-z]+) ?= ?([0-9a-f]{1,8})\\b");

struct Record {
  std::string day, time, pid, tid;
  std::vector<std::string> lines;
};

std::string twoDigits(const std::string& text) { return text.size() < 2 ? "0" + text : text; }

void print(const Record& r, Output& out) {
  std::string message;
  for (size_t i = 0; i < r.lines.size(); ++i) message += (i ? "\n" : "") + r.lines[i];
  std::vector<JsonObject> values;
  const std::string explained = explainMessage(message, &values);
  const unsigned long pid = std::stoul(r.pid, nullptr, 16);
  const unsigned long tid = std::stoul(r.tid, nullptr, 16);
  std::string text = "day " + r.day + " " + r.time + " pid " + std::to_string(pid) +
                     " tid " + std::to_string(tid) + ": ";
  std::string indented = explained;
  for (size_t at = indented.find('\n'); at != std::string::npos; at = indented.find('\n', at + 1))
    indented.insert(at + 1, "    ");
  out.emit(record("trace_record")
               .integer("day", std::stoi(r.day))
               .text("time", r.time)
               .integer("pid", static_cast<int64_t>(pid))
               .integer("tid", static_cast<int64_t>(tid))
               .text("text", message)
               .text("explained", explained)
               .objects("values", values),
           text + indented);
}

}  // namespace

std::string explainMessage(const std::string& message, std::vector<JsonObject>* values) {
  std::string out;
  auto last = message.cbegin();
  for (std::sregex_iterator it(message.begin(), message.end(), kNumber), end; it != end; ++it) {
    const std::smatch& match = *it;
    const std::string field = match[1].str();
    const unsigned long value = std::stoul(match[2].str(), nullptr, 16);
    const char* name = nullptr;
    if (field == "CMD") name = commandName(static_cast<uint32_t>(value));
    else name = resultName(static_cast<uint32_t>(value));
    out.append(last, match[0].second);
    last = match[0].second;
    const bool known = name != nullptr && std::string(name) != "unknown result";
    out += known ? " (" + std::string(name) + ")" : " (unknown)";
    if (values != nullptr) {
      JsonObject v;
      v.text("field", field).integer("value", static_cast<int64_t>(value));
      if (known) v.text("name", name);
      else v.null("name");
      values->push_back(v);
    }
  }
  out.append(last, message.cend());
  return out;
}

int explainTrace(std::istream& trace, Output& out) {
  int records = 0;
  std::vector<std::string> outside;
  std::optional<Record> current;
  auto finish = [&]() {
    if (current) {
      // The empty line that starts the next record is not part of this one.
      while (!current->lines.empty() && current->lines.back().empty()) current->lines.pop_back();
      print(*current, out);
      ++records;
      current.reset();
    }
  };
  auto flushOutside = [&]() {
    for (const auto& line : outside)
      if (!line.empty()) out.emit(record("trace_text").text("text", line), "(not in a record) " + line);
    outside.clear();
  };
  std::string line;
  while (std::getline(trace, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // written on Windows
    std::smatch header;
    if (std::regex_match(line, header, kHeader)) {
      finish();
      flushOutside();
      current.emplace();
      current->day = header[1].str();
      current->time = twoDigits(header[2].str()) + ":" + twoDigits(header[3].str()) + ":" + twoDigits(header[4].str()) +
                      "." + std::string(3 - std::min<size_t>(3, header[5].str().size()), '0') +
                      header[5].str();
      current->pid = header[6].str();
      current->tid = header[7].str();
    } else if (current) {
      current->lines.push_back(line);
    } else {
      outside.push_back(line);
    }
  }
  finish();
  flushOutside();
  return records;
}

}  // namespace probe
