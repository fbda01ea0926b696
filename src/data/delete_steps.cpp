/*
 * Turns each step into one DELETE, setting its operation name before execution so that a failure
 * carries that step's name.
 */
#include "data/delete_steps.hpp"

#include <string>

namespace quillora::data {

void RunDeleteSteps(Connection& c, std::span<const DeleteStep> steps, Id id) {
  for (const DeleteStep& step : steps) {
    c.SetOperation(std::string(step.operation));
    c.Exec("DELETE FROM " + c.dialect().Quote(step.table) + " WHERE " + std::string(step.where),
           id);
  }
}

}  // namespace quillora::data
