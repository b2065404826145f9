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

// Result of an answer lost on its way (SCARD_E_COMM_DATA_LOST).
inline constexpr uint32_t kCommDataLost = 0x8010002F;

// The failure form of `reply`, a serialised answer that cannot be sent whole, serialised
// in its place. Returns false, with `answer` empty, when `reply` cannot be read or memory
// runs out. Raises nothing.
bool serializeFailureAnswer(const SerializedMessage& reply, uint32_t result,
                            SerializedMessage& answer) noexcept;
