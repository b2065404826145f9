// The failure form of an answer: the answer's class and command for its client, with the
// result as its one item. For a smart-card response that is what its command answers when
// the call fails; for a monitor report, the report of a failed wait. Used where the real
// answer cannot be had (no memory, a buffer over the bound) or cannot be sent whole, so
// that the server's caller still gets an answer.
#pragma once

#include <cstdint>
#include <memory>

#include "channel/message.h"

// Returns null when memory runs out. Raises nothing.
std::unique_ptr<CMessage> newFailureAnswer(uint8_t answerClass, uint8_t answerCommand,
                                           uint32_t clientId, uint32_t result) noexcept;
