#pragma once
// An ordered list of 8-bit text lines of the form name=value, which tells its owner about
// every change.

#include <functional>
#include <string>
#include <vector>

namespace dv {

class TStringList {
public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> lines) : FLines(lines) {}
  explicit TStringList(std::vector<std::string> lines) : FLines(std::move(lines)) {}

  std::size_t Count() const { return FLines.size(); }
  bool Empty() const { return FLines.empty(); }
  const std::string& operator[](std::size_t index) const { return FLines.at(index); }
  const std::vector<std::string>& Lines() const { return FLines; }

  // The part before the first '=', and the part after it ("" when there is no '=').
  std::string Name(std::size_t index) const {
    const std::string& line = FLines.at(index);
    return line.substr(0, line.find('='));
  }
  std::string Value(std::size_t index) const {
    const std::string& line = FLines.at(index);
    auto at = line.find('=');
    return at == std::string::npos ? std::string() : line.substr(at + 1);
  }

  // All lines, each followed by a line break.
  std::string Text() const {
    std::string text;
    for (const auto& line : FLines) text += line + "\n";
    return text;
  }

  void Add(std::string line) {
    FLines.push_back(std::move(line));
    Changed();
  }
  void Put(std::size_t index, std::string line) {
    FLines.at(index) = std::move(line);
    Changed();
  }
  void Delete(std::size_t index) {
    (void)FLines.at(index);
    FLines.erase(FLines.begin() + static_cast<std::ptrdiff_t>(index));
    Changed();
  }
  void Clear() {
    FLines.clear();
    Changed();
  }
  // Replaces every line; one notification.
  void Assign(const std::vector<std::string>& lines) {
    FLines = lines;
    Changed();
  }

  void SetOnChange(std::function<void()> handler) { FOnChange = std::move(handler); }

private:
  void Changed() {
    if (FOnChange) FOnChange();
  }

  std::vector<std::string> FLines;
  std::function<void()> FOnChange;
};

} // namespace dv
