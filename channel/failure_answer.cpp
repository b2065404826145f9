#include "channel/failure_answer.h"

bool buildFailureAnswer(const SerializedMessage& reply, uint32_t result,
                        SerializedMessage& answer) noexcept {
  answer = SerializedMessage{};
  try {
    const CMessage original(reply.bytes.get(), reply.length);
    CMessage failure(original.getClass(), original.getCommand(), original.getClientId());
    uint8_t item[4];
    for (int i = 0; i < 4; ++i) item[i] = static_cast<uint8_t>(result >> (8 * i));
    if (!failure.addData(sizeof item, item)) return false;
    answer = failure.serialize();
    return true;
  } catch (...) {
    answer = SerializedMessage{};
    return false;
  }
}
