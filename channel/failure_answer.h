// The answer that stands in for a reply that cannot be sent whole: the reply's own class,
// command and client, with the result item alone. For a smart-card response that is its
// command's failure form; for a monitor report, the report of a failed wait. The server's
// caller so gets an answer instead of waiting for ever.
#pragma once

#include <cstdint>

#include "channel/message.h"

// Result of a reply lost on its way (SCARD_E_COMM_DATA_LOST).
inline constexpr uint32_t kCommDataLost = 0x8010002F;

// Builds the stand-in for `reply` (a serialised message of this system) with `result` as
// its one item. Returns false, with `answer` empty, when `reply` cannot be read or the
// answer cannot be built. Raises nothing.
bool buildFailureAnswer(const SerializedMessage& reply, uint32_t result,
                        SerializedMessage& answer) noexcept;
