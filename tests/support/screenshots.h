#pragma once

#include <cstddef>
#include <string>

namespace vardelle::testing {

// `size` bytes that pass for a PNG (its signature, then filler); shorter sizes cut the signature.
inline std::string PNG(std::size_t size) {
  std::string s = "\x89PNG\r\n\x1a\n";
  s.resize(size, '\x42');
  return s.substr(0, size);
}

// `size` bytes that pass for a JPEG.
inline std::string JPEG(std::size_t size) {
  std::string s = "\xFF\xD8\xFF\xE0";
  s.resize(size, '\x17');
  return s.substr(0, size);
}

}  // namespace vardelle::testing
