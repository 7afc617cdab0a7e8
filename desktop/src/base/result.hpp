// Every failure is one line of text that the caller prints or passes on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

typedef struct _GError GError;

namespace shell {

struct Error {
  // How the program's entry point ends the process when this error reaches it.
  enum class Ending {
    with_context,  // the entry point's context, ": " and the message; status 101
    final_line,    // the message is the whole line; status 101
    abort,         // the message is the whole line, then abort(): only a bug of ours gets here
  };
  std::string message;
  Ending ending = Ending::with_context;

  // "failed to spawn tool start" + ": " + "No such file or directory". A final line
  // stays as it is.
  Error context(std::string_view what) const {
    if (ending != Ending::with_context) return *this;
    return {std::string(what) + ": " + message};
  }
};

inline Error fail(std::string message) { return {std::move(message)}; }
// An error whose message is the exact line the user sees when it ends the program.
inline Error fail_final(std::string message) { return {std::move(message), Error::Ending::final_line}; }
// The same for a failure that cannot happen unless the program itself is wrong.
inline Error fail_bug(std::string message) { return {std::move(message), Error::Ending::abort}; }

// Keeps error->message and frees the GError. A null error gives "unknown error".
Error take_error(GError* error);

// The message of an errno value, as strerror gives it.
Error errno_error(int code);

// A value or the error that took its place. E is Error unless a caller must tell failures apart,
// in which case E carries what tells them apart beside its Error.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : m_state(std::in_place_index<1>, std::move(error)) {}
  explicit operator bool() const { return m_state.index() == 0; }
  T& operator*() & { return std::get<0>(m_state); }
  const T& operator*() const& { return std::get<0>(m_state); }
  T&& operator*() && { return std::get<0>(std::move(m_state)); }
  T* operator->() { return &std::get<0>(m_state); }
  const T* operator->() const { return &std::get<0>(m_state); }
  const E& error() const { return std::get<1>(m_state); }

 private:
  std::variant<T, E> m_state;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : m_error(std::move(error)) {}
  explicit operator bool() const { return !m_error; }
  const E& error() const { return *m_error; }

 private:
  std::optional<E> m_error;
};

}  // namespace shell
