#pragma once

#include <future>
#include <system_error>
#include <type_traits>

namespace tidewatch {

// `work` on a thread of its own, or done at once where no thread is to be had.
template <typename Work>
std::future<std::invoke_result_t<Work>> run_beside(const Work& work) {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    std::promise<std::invoke_result_t<Work>> done;
    done.set_value(work());
    return done.get_future();
  }
}

}  // namespace tidewatch
