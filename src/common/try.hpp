// Early return on a failed Result or Status: the steps of a handler or a service read one line
// each instead of four.
#pragma once

#include <utility>

#include "common/errors.hpp"

#define QUILLORA_TRY_CONCAT_(a, b) a##b
#define QUILLORA_TRY_CONCAT(a, b) QUILLORA_TRY_CONCAT_(a, b)
#define QUILLORA_TRY_IMPL_(tmp, decl, expr)          \
  auto tmp = (expr);                                 \
  if (!tmp) {                                        \
    return ::quillora::Fail(std::move(tmp).error()); \
  }                                                  \
  decl = std::move(*tmp)

// QUILLORA_TRY(auto user, LoadUser(...)); declares `user` from the value of a Result, or returns
// its error from the enclosing function (which returns a Result or a Status).
#define QUILLORA_TRY(decl, expr) \
  QUILLORA_TRY_IMPL_(QUILLORA_TRY_CONCAT(quillora_try_, __LINE__), decl, expr)

// QUILLORA_CHECK(Save(...)); returns the error of a failed Status or Result.
#define QUILLORA_CHECK(expr)                                        \
  do {                                                              \
    if (auto quillora_checked = (expr); !quillora_checked) {        \
      return ::quillora::Fail(std::move(quillora_checked).error()); \
    }                                                               \
  } while (false)
