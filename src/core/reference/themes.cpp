#include "core/reference/themes.hpp"

namespace quillora::core {

std::vector<std::string> GetUIThemes() {
  // The daisyUI themes compiled into the style sheet; the order is the one the page shows.
  return {"light",  "dark",      "cupcake",   "bumblebee", "emerald",  "corporate", "synthwave",
          "retro",  "cyberpunk", "valentine", "halloween", "garden",   "forest",    "aqua",
          "lofi",   "pastel",    "fantasy",   "wireframe", "black",    "luxury",    "dracula",
          "cmyk",   "autumn",    "business",  "acid",      "lemonade", "night",     "coffee",
          "winter", "dim",       "nord",      "sunset"};
}

}  // namespace quillora::core
