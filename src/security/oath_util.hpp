// liboath set-up shared by the Base32 and TOTP sources (not for other layers).
#pragma once

namespace quillora::security::detail {

// Runs oath_init once per process; false when the library could not start.
bool OathReady();

}  // namespace quillora::security::detail
