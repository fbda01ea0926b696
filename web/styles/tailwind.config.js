// Stylesheet build of the web pages: Tailwind utilities plus the daisyUI components and themes.
// Class names are collected from the templates, the markup that utils.js writes and the sample
// pages of web/tools/preview (which show the form and table styles later pages use).
module.exports = {
  content: {
    relative: true,
    files: ["../templates/**/*.html", "../static/utils.js", "../tools/preview/*.html"],
  },
  theme: {
    extend: {},
  },
  plugins: [require("daisyui")],
  daisyui: {
    // The theme names the settings page offers; the first one is the default.
    themes: [
      "light", "dark", "cupcake", "bumblebee", "emerald", "corporate", "synthwave", "retro",
      "cyberpunk", "valentine", "halloween", "garden", "forest", "aqua", "lofi", "pastel",
      "fantasy", "wireframe", "black", "luxury", "dracula", "cmyk", "autumn", "business", "acid",
      "lemonade", "night", "coffee", "winter", "dim", "nord", "sunset",
    ],
    logs: false,
  },
};
