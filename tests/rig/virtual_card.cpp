#include "tests/rig/virtual_card.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace vex::rig {
namespace {

constexpr uint8_t kPowerOff = 0;
constexpr uint8_t kPowerOn = 1;
constexpr uint8_t kReset = 2;
constexpr uint8_t kAtrRequest = 4;

// The driver writes the length and the payload separately: without an immediate ACK the
// second write waits for the delayed ACK of the first (about 40 ms per APDU).
void quickAck(int socket) {
  int on = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

bool readAll(int socket, uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    quickAck(socket);
    const ssize_t n = recv(socket, buffer + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool sendFrame(int socket, const Bytes& payload) {
  // A frame's length field has 16 bits: a longer payload cannot be sent.
  if (payload.size() > 0xFFFF) return false;
  Bytes frame;
  frame.reserve(2 + payload.size());
  frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
  frame.push_back(static_cast<uint8_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = send(socket, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Bytes defaultAtr() {
  // T=1 ATR with 14 historical bytes and its check byte.
  Bytes atr = {0x3B, 0x8E, 0x80, 0x01, 'V', 'e', 'x', ' ', 'V', 'i', 'r', 't', 'u', 'a', 'l', ' ', 'c', 'd'};
  uint8_t check = 0;
  for (size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
  atr.push_back(check);
  return atr;
}

Bytes answerFor(const CardAnswer& answer, const Bytes& command) {
  switch (answer.kind) {
    case CardAnswer::Kind::Fixed:
      return answer.bytes;
    case CardAnswer::Kind::Echo: {
      Bytes out = command;
      out.push_back(0x90);
      out.push_back(0x00);
      return out;
    }
    case CardAnswer::Kind::Length: {
      const uint32_t n = std::min(std::max<uint32_t>(answer.length, 2), kMaxVpcdResponse);
      Bytes out(n);
      for (uint32_t i = 0; i + 2 < n; ++i) out[i] = static_cast<uint8_t>(i);
      out[n - 2] = 0x90;
      out[n - 1] = 0x00;
      return out;
    }
  }
  return {0x6F, 0x00};
}

VirtualCard::VirtualCard(uint16_t port, Bytes atr) : port_(port), atr_(std::move(atr)) {}

VirtualCard::~VirtualCard() { remove(); }

uint16_t VirtualCard::rigPort() {
  const char* port = std::getenv("VEX_VPCD_PORT");
  return port != nullptr ? static_cast<uint16_t>(std::atoi(port)) : 0;
}

bool VirtualCard::insideRig() {
  const char* rig = std::getenv("VEX_PCSC_RIG");
  return rig != nullptr && rig[0] == '1';
}

bool VirtualCard::insert(uint32_t timeoutMs) {
  if (inserted()) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      int on = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      socket_ = s;
      server_ = std::thread(&VirtualCard::serve, this, s);
      return true;
    }
    close(s);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void VirtualCard::remove() {
  if (!inserted()) return;
  shutdown(socket_, SHUT_RDWR);
  if (server_.joinable()) server_.join();
  close(socket_);
  socket_ = -1;
}

void VirtualCard::setAnswer(const CardAnswer& answer) {
  std::lock_guard lock(answerLock_);
  answer_ = answer;
}

void VirtualCard::serve(int s) {
  Bytes payload;
  while (true) {
    uint8_t header[2];
    if (!readAll(s, header, sizeof header)) return;
    payload.resize(size_t{header[0]} << 8 | header[1]);
    if (!payload.empty() && !readAll(s, payload.data(), payload.size())) return;
    quickAck(s);
    if (payload.size() == 1) {
      switch (payload[0]) {
        case kAtrRequest:
          if (!sendFrame(s, atr_)) return;
          break;
        case kPowerOff:
        case kPowerOn:
        case kReset:
        default:
          break;
      }
      continue;
    }
    CardAnswer answer;
    {
      std::lock_guard lock(answerLock_);
      answer = answer_;
    }
    if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
    if (!sendFrame(s, answerFor(answer, payload))) return;
    ++apdus_;
  }
}

}  // namespace vex::rig
