#include "tools/vexcard-probe/report.h"

#include <chrono>
#include <ctime>

#include "platform/utf.h"

namespace probe {

std::string jsonText(std::string_view text) {
  const bool utf8 = os::utf::scanUtf8(text).valid;
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else if (c >= 0x80 && !utf8) {
      // Reader names and trace texts are bytes of the machine's code page, not always
      // UTF-8: a text that is not gets each such byte as the character of the same value.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

JsonObject& JsonObject::raw(std::string_view key, std::string_view json) {
  if (!body_.empty()) body_ += ',';
  body_ += jsonText(key);
  body_ += ':';
  body_ += json;
  return *this;
}

JsonObject& JsonObject::text(std::string_view key, std::string_view value) {
  return raw(key, jsonText(value));
}

JsonObject& JsonObject::integer(std::string_view key, int64_t value) {
  return raw(key, std::to_string(value));
}

JsonObject& JsonObject::number(std::string_view key, double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", value);
  return raw(key, text);
}

JsonObject& JsonObject::boolean(std::string_view key, bool value) {
  return raw(key, value ? "true" : "false");
}

JsonObject& JsonObject::null(std::string_view key) { return raw(key, "null"); }

JsonObject& JsonObject::texts(std::string_view key, const std::vector<std::string>& values) {
  std::string list = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) list += ',';
    list += jsonText(values[i]);
  }
  return raw(key, list + "]");
}

JsonObject& JsonObject::bytes(std::string_view key, const Bytes& value) {
  return raw(key, jsonText(hex(value, "")));
}

JsonObject& JsonObject::object(std::string_view key, const JsonObject& value) {
  return raw(key, value.str());
}

JsonObject& JsonObject::objects(std::string_view key, const std::vector<JsonObject>& values) {
  std::string list = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) list += ',';
    list += values[i].str();
  }
  return raw(key, list + "]");
}

JsonObject& JsonObject::merge(const JsonObject& other) {
  if (other.body_.empty()) return *this;
  if (!body_.empty()) body_ += ',';
  body_ += other.body_;
  return *this;
}

JsonObject record(const char* type) {
  JsonObject out;
  out.integer("schema", kJsonSchema).text("type", type);
  return out;
}

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", value);
  return text;
}

Field Field::text(std::string label, const char* key, std::string value) {
  Field f{std::move(label), value, {}};
  f.json.text(key, value);
  return f;
}

Field Field::handle(std::string label, const char* key, uint32_t value) {
  Field f{std::move(label), hex32(value), {}};
  f.json.integer(key, value);
  return f;
}

Field Field::bytes(std::string label, const char* key, const Bytes& value) {
  Field f{std::move(label), value.empty() ? "(none)" : hex(value), {}};
  f.json.bytes(key, value);
  return f;
}

Field Field::list(std::string label, const char* key, const std::vector<std::string>& values) {
  std::string shown;
  for (const auto& v : values) shown += (shown.empty() ? "\"" : ", \"") + v + "\"";
  Field f{std::move(label), shown.empty() ? "none" : shown, {}};
  f.json.texts(key, values);
  return f;
}

Stamp now() {
  const auto time = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000);
  std::tm local{}, utc{};
  // The probe is single-threaded where it stamps; the plain forms exist on both targets.
  local = *std::localtime(&seconds);
  utc = *std::gmtime(&seconds);
  char localText[64], utcText[96];
  std::snprintf(localText, sizeof(localText), "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                local.tm_sec, ms);
  std::snprintf(utcText, sizeof(utcText), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
  return {localText, utcText};
}

void Output::line(const std::string& text) {
  std::fputs(text.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void Output::emit(const JsonObject& json, const std::string& text) {
  if (json_) line(json.str());
  else line(text);
}

void Output::note(const std::string& text) { emit(record("note").text("text", text), text); }

}  // namespace probe
