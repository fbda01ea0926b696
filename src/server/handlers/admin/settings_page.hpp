// What the console's settings pages share: the service that checks and saves their forms, and
// the page data around each page's `settings` record.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "server/render/renderer.hpp"
#include "server/render_helpers.hpp"

namespace quillora::core {
class SettingsService;
}

namespace quillora::server::admin {

// The settings service of a server run with a repository; an error without one.
inline Result<core::SettingsService*> RequireSettingsService(
    const std::shared_ptr<core::SettingsService>& service) {
  if (!service) {
    return Fail("unable to save the settings: the server has no repository");
  }
  return service.get();
}

// `settings` with the saved notice and the refusal (false when empty).
inline render::Data SettingsPageData(render::Data settings, bool savedSuccessfully,
                                     const std::string& error) {
  render::Data data;
  data.set("settings", std::move(settings));
  data.set("savedSuccessfully", render::Data{savedSuccessfully});
  data.set("error", TextOrFalse(error));
  return data;
}

}  // namespace quillora::server::admin
