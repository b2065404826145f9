#include "runtime/pcsc.h"

#include <atomic>

namespace {

std::atomic<scard::Service*> gReplacement{nullptr};

}  // namespace

scard::Service& pcscService() {
  scard::Service* replacement = gReplacement.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : scard::machineService();
}

void setPcscService(scard::Service* replacement) {
  gReplacement.store(replacement, std::memory_order_release);
}
