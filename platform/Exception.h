#pragma once
// The common base of every exception the system raises: one ready message.

#include <exception>
#include <string>

namespace dv {

class Exception : public std::exception {
public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  const std::string& Message() const noexcept { return FMessage; }
  const char* what() const noexcept override { return FMessage.c_str(); }

private:
  std::string FMessage;
};

// Replaces the first "%1" of a message, literally and case-sensitively.
inline std::string FormatMessage1(std::string text, const std::string& value) {
  if (auto at = text.find("%1"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

} // namespace dv
