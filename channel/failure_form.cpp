#include "channel/failure_form.h"

#include <new>

std::unique_ptr<CMessage> newFailureAnswer(uint8_t answerClass, uint8_t answerCommand,
                                           uint32_t clientId, uint32_t result) noexcept {
  std::unique_ptr<CMessage> answer(new (std::nothrow) CMessage(answerClass, answerCommand, clientId));
  if (answer == nullptr || !answer->addNumber(result)) return nullptr;
  return answer;
}
