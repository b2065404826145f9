// Names of the values the probe shows: PC/SC result codes, reader state bits and the
// channel's command codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channel/protocol.h"

namespace probe {

inline const char* resultName(uint32_t code) {
  switch (code) {
    case 0x00000000: return "SCARD_S_SUCCESS";
    case 0x80100001: return "SCARD_F_INTERNAL_ERROR";
    case 0x80100002: return "SCARD_E_CANCELLED";
    case 0x80100003: return "SCARD_E_INVALID_HANDLE";
    case 0x80100004: return "SCARD_E_INVALID_PARAMETER";
    case 0x80100005: return "SCARD_E_INVALID_TARGET";
    case 0x80100006: return "SCARD_E_NO_MEMORY";
    case 0x80100007: return "SCARD_F_WAITED_TOO_LONG";
    case 0x80100008: return "SCARD_E_INSUFFICIENT_BUFFER";
    case 0x80100009: return "SCARD_E_UNKNOWN_READER";
    case 0x8010000A: return "SCARD_E_TIMEOUT";
    case 0x8010000B: return "SCARD_E_SHARING_VIOLATION";
    case 0x8010000C: return "SCARD_E_NO_SMARTCARD";
    case 0x8010000D: return "SCARD_E_UNKNOWN_CARD";
    case 0x8010000E: return "SCARD_E_CANT_DISPOSE";
    case 0x8010000F: return "SCARD_E_PROTO_MISMATCH";
    case 0x80100010: return "SCARD_E_NOT_READY";
    case 0x80100011: return "SCARD_E_INVALID_VALUE";
    case 0x80100012: return "SCARD_E_SYSTEM_CANCELLED";
    case 0x80100013: return "SCARD_F_COMM_ERROR";
    case 0x80100014: return "SCARD_F_UNKNOWN_ERROR";
    case 0x80100015: return "SCARD_E_INVALID_ATR";
    case 0x80100016: return "SCARD_E_NOT_TRANSACTED";
    case 0x80100017: return "SCARD_E_READER_UNAVAILABLE";
    case 0x80100018: return "SCARD_P_SHUTDOWN";
    case 0x80100019: return "SCARD_E_PCI_TOO_SMALL";
    case 0x8010001A: return "SCARD_E_READER_UNSUPPORTED";
    case 0x8010001B: return "SCARD_E_DUPLICATE_READER";
    case 0x8010001C: return "SCARD_E_CARD_UNSUPPORTED";
    case 0x8010001D: return "SCARD_E_NO_SERVICE";
    case 0x8010001E: return "SCARD_E_SERVICE_STOPPED";
    case 0x8010001F: return "SCARD_E_UNEXPECTED";
    case 0x80100022: return "SCARD_E_UNSUPPORTED_FEATURE";
    case 0x8010002E: return "SCARD_E_NO_READERS_AVAILABLE";
    case 0x8010002F: return "SCARD_E_COMM_DATA_LOST";
    case 0x80100065: return "SCARD_W_UNSUPPORTED_CARD";
    case 0x80100066: return "SCARD_W_UNRESPONSIVE_CARD";
    case 0x80100067: return "SCARD_W_UNPOWERED_CARD";
    case 0x80100068: return "SCARD_W_RESET_CARD";
    case 0x80100069: return "SCARD_W_REMOVED_CARD";
    case 0x8010006A: return "SCARD_W_SECURITY_VIOLATION";
    case 0x8010006B: return "SCARD_W_WRONG_CHV";
    case 0x8010006C: return "SCARD_W_CHV_BLOCKED";
    case 0x8010006D: return "SCARD_W_EOF";
    case 0x8010006E: return "SCARD_W_CANCELLED_BY_USER";
    case 0x8010006F: return "SCARD_W_CARD_NOT_AUTHENTICATED";
    default: return "unknown result";  // shown with its value
  }
}

// The channel's command codes by name (they are unique across the classes).
inline const char* commandName(uint32_t command) {
  switch (command) {
    case CMD_EMPTY: return "CMD_EMPTY";
    case CMD_REQUEST_MAINTENANCE_ADD_CLIENT: return "CMD_REQUEST_MAINTENANCE_ADD_CLIENT";
    case CMD_RESPONSE_MAINTENANCE_ADD_CLIENT: return "CMD_RESPONSE_MAINTENANCE_ADD_CLIENT";
    case CMD_REQUEST_MAINTENANCE_REMOVE_CLIENT: return "CMD_REQUEST_MAINTENANCE_REMOVE_CLIENT";
    case CMD_RESPONSE_MAINTENANCE_REMOVE_CLIENT: return "CMD_RESPONSE_MAINTENANCE_REMOVE_CLIENT";
    case CMD_REQUEST_MAINTENANCE_START_STATUS_CHANGE: return "CMD_REQUEST_MAINTENANCE_START_STATUS_CHANGE";
    case CMD_REQUEST_MAINTENANCE_STOP_STATUS_CHANGE: return "CMD_REQUEST_MAINTENANCE_STOP_STATUS_CHANGE";
    case CMD_REQUEST_SCARD_BEGIN_TRANSACTION: return "CMD_REQUEST_SCARD_BEGIN_TRANSACTION";
    case CMD_RESPONSE_SCARD_BEGIN_TRANSACTION: return "CMD_RESPONSE_SCARD_BEGIN_TRANSACTION";
    case CMD_REQUEST_SCARD_END_TRANSACTION: return "CMD_REQUEST_SCARD_END_TRANSACTION";
    case CMD_RESPONSE_SCARD_END_TRANSACTION: return "CMD_RESPONSE_SCARD_END_TRANSACTION";
    case CMD_REQUEST_SCARD_CONNECT: return "CMD_REQUEST_SCARD_CONNECT";
    case CMD_RESPONSE_SCARD_CONNECT: return "CMD_RESPONSE_SCARD_CONNECT";
    case CMD_REQUEST_SCARD_DISCONNECT: return "CMD_REQUEST_SCARD_DISCONNECT";
    case CMD_RESPONSE_SCARD_DISCONNECT: return "CMD_RESPONSE_SCARD_DISCONNECT";
    case CMD_REQUEST_SCARD_RECONNECT: return "CMD_REQUEST_SCARD_RECONNECT";
    case CMD_RESPONSE_SCARD_RECONNECT: return "CMD_RESPONSE_SCARD_RECONNECT";
    case CMD_RESPONSE_SCARD_GET_STATUS_CHANGE: return "CMD_RESPONSE_SCARD_GET_STATUS_CHANGE";
    case CMD_REQUEST_SCARD_TRANSMIT: return "CMD_REQUEST_SCARD_TRANSMIT";
    case CMD_RESPONSE_SCARD_TRANSMIT: return "CMD_RESPONSE_SCARD_TRANSMIT";
    case CMD_REQUEST_SCARD_ESTABLISH_CONTEXT: return "CMD_REQUEST_SCARD_ESTABLISH_CONTEXT";
    case CMD_RESPONSE_SCARD_ESTABLISH_CONTEXT: return "CMD_RESPONSE_SCARD_ESTABLISH_CONTEXT";
    case CMD_REQUEST_SCARD_RELEASE_CONTEXT: return "CMD_REQUEST_SCARD_RELEASE_CONTEXT";
    case CMD_RESPONSE_SCARD_RELEASE_CONTEXT: return "CMD_RESPONSE_SCARD_RELEASE_CONTEXT";
    case CMD_REQUEST_SCARD_LIST_READERS: return "CMD_REQUEST_SCARD_LIST_READERS";
    case CMD_RESPONSE_SCARD_LIST_READERS: return "CMD_RESPONSE_SCARD_LIST_READERS";
    case CMD_REQUEST_SCARD_GET_ATTRIB: return "CMD_REQUEST_SCARD_GET_ATTRIB";
    case CMD_RESPONSE_SCARD_GET_ATTRIB: return "CMD_RESPONSE_SCARD_GET_ATTRIB";
    case CMD_REQUEST_SCARD_STATUS: return "CMD_REQUEST_SCARD_STATUS";
    case CMD_RESPONSE_SCARD_STATUS: return "CMD_RESPONSE_SCARD_STATUS";
    default: return nullptr;
  }
}

inline constexpr uint32_t kStatePresent = 0x0020;

// The state bits by name ({"UNAWARE"} when none is set); the event counter in the upper
// 16 bits is not among them.
inline std::vector<std::string> stateNameList(uint32_t state) {
  static const struct { uint32_t bit; const char* name; } bits[] = {
      {0x0001, "IGNORE"}, {0x0002, "CHANGED"}, {0x0004, "UNKNOWN"}, {0x0008, "UNAVAILABLE"},
      {0x0010, "EMPTY"}, {0x0020, "PRESENT"}, {0x0040, "ATRMATCH"}, {0x0080, "EXCLUSIVE"},
      {0x0100, "INUSE"}, {0x0200, "MUTE"}, {0x0400, "UNPOWERED"}};
  std::vector<std::string> names;
  for (const auto& b : bits)
    if (state & b.bit) names.emplace_back(b.name);
  if (names.empty()) names.emplace_back("UNAWARE");
  return names;
}

// "PRESENT|INUSE", with the event counter kept in the upper 16 bits when there is one.
inline std::string stateNames(uint32_t state) {
  std::string out;
  for (const auto& name : stateNameList(state)) out += (out.empty() ? "" : "|") + name;
  if (state >> 16) out += " (event " + std::to_string(state >> 16) + ")";
  return out;
}

}  // namespace probe
