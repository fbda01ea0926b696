/*
 * Converts between raw bytes and Base32 text through liboath. Both directions check OathReady
 * first, let the library allocate the result into a MallocBuffer, and copy it into a std::string
 * before that buffer is freed.
 */
#include "security/base32.hpp"

#include <cstdlib>

#include <liboath/oath.h>

#include "security/oath_util.hpp"

namespace quillora::security {

namespace detail {

bool OathReady() {
  static const bool ready = oath_init() == OATH_OK;
  return ready;
}

}  // namespace detail

namespace {

// liboath allocates its results with malloc.
struct MallocBuffer {
  char* data = nullptr;
  std::size_t size = 0;
  MallocBuffer() = default;
  // A copy would free the same pointer twice.
  MallocBuffer(const MallocBuffer&) = delete;
  MallocBuffer& operator=(const MallocBuffer&) = delete;
  ~MallocBuffer() { std::free(data); }
};

}  // namespace

std::string Base32Encode(std::string_view bytes) {
  MallocBuffer out;
  if (bytes.empty() || !detail::OathReady() ||
      oath_base32_encode(bytes.data(), bytes.size(), &out.data, &out.size) != OATH_OK) {
    return {};
  }
  std::string text(out.data, out.size);
  // Padding fills the last group of eight, so the single byte "f" comes back as "MY======" and
  // leaves as "MY".
  while (!text.empty() && text.back() == '=') {
    text.pop_back();
  }
  return text;
}

Result<std::string> Base32Decode(std::string_view text) {
  if (text.empty()) {
    return std::string();
  }
  MallocBuffer out;
  if (!detail::OathReady() ||
      oath_base32_decode(text.data(), text.size(), &out.data, &out.size) != OATH_OK) {
    return Fail("illegal base32 data");
  }
  return std::string(out.data, out.size);
}

}  // namespace quillora::security
