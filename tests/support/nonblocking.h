// POSIX only: a check that a read returns while nothing writes into the FIFO it meets.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace vex::test {

// Runs `read`, which must return while nothing writes into the FIFO at `fifo`; a read that
// blocks is released (the FIFO is opened for writing and closed again) and fails the test.
inline void returnsWithoutBlocking(const std::filesystem::path& fifo,
                                   const std::function<void()>& read) {
  std::packaged_task<void()> task(read);
  std::future<void> done = task.get_future();
  std::thread reader(std::move(task));
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the read blocked on the FIFO " << fifo;
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
  }
  reader.join();
}

}  // namespace vex::test
