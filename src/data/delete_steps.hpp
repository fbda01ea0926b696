// Multi-statement deletes as named lists of steps: dependants first, children before parents, so
// that MySQL's references never block a step.
#pragma once

#include <span>
#include <string_view>

#include "data/connection.hpp"

namespace quillora::data {

// "DELETE FROM <table> WHERE <where>", with the one parameter :id; `operation` names the
// failure of this step.
struct DeleteStep {
  std::string_view operation;
  std::string_view table;
  std::string_view where;
};

// Runs the steps in order on `c` (inside the caller's transaction), binding `id` to :id.
void RunDeleteSteps(Connection& c, std::span<const DeleteStep> steps, Id id);

}  // namespace quillora::data
