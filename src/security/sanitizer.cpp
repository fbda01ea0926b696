#include "security/sanitizer.hpp"

#include <algorithm>
#include <vector>

#include <gumbo.h>

namespace quillora::security {

namespace {

// gumbo's tree builder spends time proportional to the depth of open elements on each tag, so
// crafted input costs quadratic time (16k nested tags: over a second). No real free-text field
// comes near this many tags.
constexpr std::size_t kMaxTags = 4096;

bool IsDroppedTag(const GumboElement& element) {
  switch (element.tag) {
    case GUMBO_TAG_FRAME:
    case GUMBO_TAG_FRAMESET:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TITLE:
      return true;
    case GUMBO_TAG_UNKNOWN: {
      // gumbo has no tag constant for nostyle; its name is only in the source text.
      GumboStringPiece name = element.original_tag;
      gumbo_tag_from_original_text(&name);
      static constexpr char kNostyle[] = "nostyle";
      return name.length == sizeof kNostyle - 1 &&
             std::equal(name.data, name.data + name.length, kNostyle, [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
             });
    }
    default:
      return false;
  }
}

// The text left once every tag and comment is gone and the dropped elements are skipped. gumbo
// hands out text nodes with character references already decoded, so this is the filter's
// escaped output and its decoding in one step.
std::string TextOfMarkup(std::string_view text) {
  if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '<')) > kMaxTags) {
    // Too many to parse cheaply; without '<' nothing can be read as a tag or a comment.
    std::string out(text);
    out.erase(std::remove(out.begin(), out.end(), '<'), out.end());
    return out;
  }
  GumboOptions options = kGumboDefaultOptions;
  // Parsed as the content of a body element, so that leading white space and top-level text
  // stay where they are instead of going through the document-level insertion modes.
  options.fragment_context = GUMBO_TAG_BODY;
  // Every recorded parse error copies the stack of open elements.
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, text.data(), text.size());

  std::string out;
  // Iterative walk: nesting depth is under the sender's control.
  std::vector<const GumboNode*> pending{output->root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        out += node->v.text.text;
        break;
      case GUMBO_NODE_DOCUMENT:
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        if (node->type != GUMBO_NODE_DOCUMENT && IsDroppedTag(node->v.element)) {
          break;
        }
        const GumboVector& children = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children
                                                                        : node->v.element.children;
        for (unsigned int i = children.length; i > 0; --i) {
          pending.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
        }
        break;
      }
      case GUMBO_NODE_COMMENT:
        break;
    }
  }
  gumbo_destroy_output(&options, output);
  return out;
}

}  // namespace

std::string InputSanitizer::Sanitize(std::string_view text) const {
  // The second pass removes markup that arrived written as character references.
  return TextOfMarkup(TextOfMarkup(text));
}

}  // namespace quillora::security
