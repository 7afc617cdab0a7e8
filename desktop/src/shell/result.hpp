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
  std::string message;
  // "failed to spawn veltrin-mcp start" + ": " + "No such file or directory"
  Error context(std::string_view what) const { return {std::string(what) + ": " + message}; }
};

inline Error fail(std::string message) { return {std::move(message)}; }

// Keeps error->message and frees the GError. A null error gives "unknown error".
Error take_error(GError* error);

// The message of an errno value, as strerror gives it.
Error errno_error(int code);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}
  explicit operator bool() const { return m_state.index() == 0; }
  T& operator*() & { return std::get<0>(m_state); }
  const T& operator*() const& { return std::get<0>(m_state); }
  T&& operator*() && { return std::get<0>(std::move(m_state)); }
  T* operator->() { return &std::get<0>(m_state); }
  const T* operator->() const { return &std::get<0>(m_state); }
  const Error& error() const { return std::get<1>(m_state); }

 private:
  std::variant<T, Error> m_state;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : m_error(std::move(error)) {}
  explicit operator bool() const { return !m_error; }
  const Error& error() const { return *m_error; }

 private:
  std::optional<Error> m_error;
};

}  // namespace shell
