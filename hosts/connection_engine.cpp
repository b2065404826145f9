#include "hosts/connection_engine.h"

#include <new>

#include "channel/protocol.h"
#include "runtime/trace.h"

std::unique_ptr<Parser> createEngine(bool& noMemory) noexcept {
  noMemory = false;
  std::unique_ptr<Parser> parser(new (std::nothrow) Parser());
  if (parser == nullptr) {
    noMemory = true;
    return nullptr;
  }
  try {
    parser->init();
  } catch (...) {
    destroyEngine(parser);
    return nullptr;
  }
  return parser;
}

bool destroyEngine(std::unique_ptr<Parser>& engine) noexcept {
  std::unique_ptr<Parser> parser = std::move(engine);
  try {
    parser.reset();
    return true;
  } catch (...) {
    return false;
  }
}

bool takeReply(Parser& parser, SerializedMessage& reply, const char* failureTrace) noexcept {
  try {
    reply = parser.response();
    return true;
  } catch (...) {
    if (failureTrace != nullptr) traceLine(failureTrace);
  }
  return buildEmptyReply(reply);
}

bool buildEmptyReply(SerializedMessage& reply) noexcept {
  try {
    reply = CMessage(CLS_EMPTY, CMD_EMPTY, 0).serialize();
    return true;
  } catch (...) {
    reply = SerializedMessage{};
    return false;
  }
}
