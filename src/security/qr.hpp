// QR codes as PNG images, for the authenticator enrolment page.
#pragma once

#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace quillora::security {

// A square grey-scale PNG of sizePixels by sizePixels showing text as a QR code (error
// correction level M, byte mode) with a four-module quiet zone. Modules are scaled by a whole
// factor and the code centred, so every module keeps the same size; fails when the code needs
// more modules than there are pixels.
Result<std::string> QrCodePng(std::string_view text, int sizePixels);

}  // namespace quillora::security
