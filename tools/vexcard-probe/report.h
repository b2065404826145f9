// What the probe prints: a transcript for people, or JSON lines for scripts (--json).
//
// JSON lines: every line on stdout is one object with "schema" (kJsonSchema) and "type"
// first; field names are stable, numbers are numbers, lists are arrays, bytes (ATRs,
// APDUs) are upper-case hexadecimal without separators. Nothing else goes to stdout in
// that mode. The types and their fields are listed in the manual page.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/vexcard-probe/wire.h"

namespace probe {

inline constexpr int kJsonSchema = 1;

std::string jsonText(std::string_view text);

// One JSON object, its fields in the order they are added.
class JsonObject {
 public:
  JsonObject& text(std::string_view key, std::string_view value);
  JsonObject& integer(std::string_view key, int64_t value);
  JsonObject& number(std::string_view key, double value);  // two decimals
  JsonObject& boolean(std::string_view key, bool value);
  JsonObject& null(std::string_view key);
  JsonObject& texts(std::string_view key, const std::vector<std::string>& values);
  JsonObject& bytes(std::string_view key, const Bytes& value);
  JsonObject& object(std::string_view key, const JsonObject& value);
  JsonObject& objects(std::string_view key, const std::vector<JsonObject>& values);
  // Appends the other object's fields.
  JsonObject& merge(const JsonObject& other);

  std::string str() const { return "{" + body_ + "}"; }
  bool empty() const { return body_.empty(); }

 private:
  JsonObject& raw(std::string_view key, std::string_view json);
  std::string body_;
};

// A record of a type: schema and type already set.
JsonObject record(const char* type);

// One detail of an exchange: its label and shown text for the transcript, its key and
// typed value for JSON.
struct Field {
  std::string label;
  std::string shown;
  JsonObject json;  // one field

  static Field text(std::string label, const char* key, std::string value);
  static Field handle(std::string label, const char* key, uint32_t value);  // 0x%08X / number
  static Field bytes(std::string label, const char* key, const Bytes& value);
  static Field list(std::string label, const char* key, const std::vector<std::string>& values);
};
using Fields = std::vector<Field>;

std::string hex32(uint32_t value);

// Local time as HH:MM:SS.mmm (the transcript's event stamps) and as ISO 8601 in UTC with
// milliseconds (JSON's "time").
struct Stamp {
  std::string local;
  std::string utc;
};
Stamp now();

class Output {
 public:
  explicit Output(bool json, std::FILE* out = stdout) : json_(json), out_(out) {}
  bool json() const { return json_; }

  // The record in JSON mode, else the text (one or more lines, without the last line end).
  void emit(const JsonObject& json, const std::string& text);
  void note(const std::string& text);

 private:
  void line(const std::string& text);
  bool json_;
  std::FILE* out_;
};

}  // namespace probe
