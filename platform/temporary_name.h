// The name of the temporary file that a writer fills before renaming it over the file it
// replaces (os::replaceFileAtomically, the POSIX registry's stores):
// "<file>.~<pid>.<n>.tmp", beside the file. A writer killed between the two leaves it
// there; the writers' lock (os::FileLock) removes those of processes that are gone, on
// both platforms, and tells them by this one reading of the name.
#pragma once

#include <cstdint>
#include <string_view>

namespace os {

// The writer's process number in what follows the file's own name in a temporary file's
// name (".~<pid>.<n>.tmp", both numbers decimal digits), or 0 when `ending` is no such
// ending or the number is beyond 32 bits.
template <typename Char>
uint32_t writerOfTemporaryEnding(std::basic_string_view<Char> ending) {
  const auto take = [&ending](Char c) {
    if (ending.empty() || ending.front() != c) return false;
    ending.remove_prefix(1);
    return true;
  };
  const auto digits = [&ending]() {
    size_t count = 0;
    while (count < ending.size() && ending[count] >= Char('0') && ending[count] <= Char('9'))
      ++count;
    const std::basic_string_view<Char> taken = ending.substr(0, count);
    ending.remove_prefix(count);
    return taken;
  };
  if (!take(Char('.')) || !take(Char('~'))) return 0;
  const std::basic_string_view<Char> pid = digits();
  if (pid.empty() || pid.size() > 10 || !take(Char('.')) || digits().empty()) return 0;
  static constexpr Char kTmp[] = {Char('.'), Char('t'), Char('m'), Char('p')};
  if (ending != std::basic_string_view<Char>(kTmp, 4)) return 0;
  uint64_t value = 0;
  for (const Char c : pid) value = value * 10 + static_cast<uint64_t>(c - Char('0'));
  return value <= UINT32_MAX ? static_cast<uint32_t>(value) : 0;
}

}  // namespace os
