// An error entry as the log writes it, built here from its parts (not by the
// log writer under test): the call's name, the code as four little-endian
// bytes, then the system's text for the code where it has one, else CR LF.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace blockwire::testing {

inline std::string CodeBytes(int32_t code) {
  const auto u = static_cast<uint32_t>(code);
  return std::string{static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                     static_cast<char>((u >> 16) & 0xFF), static_cast<char>(u >> 24)};
}

inline std::string ErrorEntry(const std::string& name, int32_t code) {
  std::string entry = name + CodeBytes(code);
  std::string text;
  if (platform::ErrorText(code, text)) return entry + text;
  return entry + "\r\n";
}

}  // namespace blockwire::testing
