// The engine of one channel connection and what both adapters do with it. Each connection
// (an init handle of the RDP client, an ICA driver instance) owns its own engine, so
// sessions that share a process never touch each other.
#pragma once

#include <memory>

#include "channel/message.h"
#include "channel/parser.h"

// A fresh, initialised engine. Returns null when it cannot be allocated (noMemory set) or
// its init raises. Raises nothing.
std::unique_ptr<Parser> createEngine(bool& noMemory) noexcept;

// Destroys the engine and empties `engine`. Returns false when the destruction raised (the
// engine is gone all the same). Raises nothing.
bool destroyEngine(std::unique_ptr<Parser>& engine) noexcept;

// The reply to the current delivery. When the engine cannot produce it, `failureTrace`
// (if any) is traced and the empty message is returned instead, so that the server still
// gets its one reply per message. Returns false, with `reply` empty, only when not even
// the empty message can be built. Raises nothing.
bool takeReply(Parser& parser, SerializedMessage& reply, const char* failureTrace) noexcept;

// The empty message, as sent in place of a reply that cannot go. Returns false, with
// `reply` empty, when it cannot be built. Raises nothing.
bool buildEmptyReply(SerializedMessage& reply) noexcept;
