// multipart/form-data bodies (RFC 7578): the text fields of a form sent that way.
#pragma once

#include <string_view>

#include "common/errors.hpp"
#include "http/url.hpp"

namespace quillora::http {

// True for a Content-Type of multipart/form-data (any parameters).
bool IsMultipartFormContentType(std::string_view contentType);

// The named text parts of a multipart/form-data body, in the order received; parts that carry a
// file name are files, not form values, and are skipped. A missing boundary parameter or a body
// that does not follow the boundary structure is an error.
Result<Values> ParseMultipartForm(std::string_view contentType, std::string_view body);

}  // namespace quillora::http
