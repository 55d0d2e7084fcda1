// A panic is a broken internal invariant: never a recoverable error value.
// It unwinds to the nearest thread or interpreter boundary, which reports it.
// Never throw one from a destructor.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace storage {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Throws a Panic carrying `message`.
[[noreturn]] void panic(std::string message);

// Inside a catch (...) handler: whether what is caught is the unwinding of a
// thread being ended (pthread_exit, as the interpreter ends a daemon thread at
// exit), which the handler must rethrow at once. That unwinding carries no
// C++ exception object, so it is told by the absence of one; a catch of
// abi::__forced_unwind by reference would bind the reference to null.
inline bool ending_thread() noexcept { return !std::current_exception(); }

}  // namespace storage

// Checks an internal invariant; a failure panics with the condition's text and place.
#define STORAGE_ASSERT(cond)                                                  \
  do {                                                                        \
    if (!(cond)) [[unlikely]]                                                 \
      ::storage::panic(std::string("assertion failed: ") + #cond + " at " +   \
                       __FILE__ + ":" + std::to_string(__LINE__));            \
  } while (0)
