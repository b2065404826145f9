#include "channel/failure_form.h"

#include <new>

std::unique_ptr<CMessage> newFailureAnswer(uint8_t answerClass, uint8_t answerCommand,
                                           uint32_t clientId, uint32_t result) noexcept {
  std::unique_ptr<CMessage> answer(new (std::nothrow) CMessage(answerClass, answerCommand, clientId));
  if (answer == nullptr || !answer->addNumber(result)) return nullptr;
  return answer;
}

bool serializeFailureAnswer(const SerializedMessage& reply, uint32_t result,
                            SerializedMessage& answer) noexcept {
  answer = SerializedMessage{};
  try {
    const CMessage original(reply.bytes.get(), reply.length);
    const std::unique_ptr<CMessage> failure = newFailureAnswer(
        original.getClass(), original.getCommand(), original.getClientId(), result);
    if (failure == nullptr) return false;
    answer = failure->serialize();
    return true;
  } catch (...) {
    answer = SerializedMessage{};
    return false;
  }
}
