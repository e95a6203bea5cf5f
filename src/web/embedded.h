// Files compiled into the executable at build time (embed_templates.cmake):
// the page templates and the page scripts, so that nothing is read from disk
// to show a page. Constant data; thread-safe.
#pragma once

#include <span>
#include <string_view>

namespace brenlow::web {

// One file as compiled into the executable: its base name ("admin.html",
// "dashboard.js") and its bytes.
struct EmbeddedFile {
  std::string_view name;
  std::string_view text;
};

// Returns the page templates, in the order the build lists them.
std::span<const EmbeddedFile> EmbeddedTemplates();

// Returns the scripts the pages load from /static/, in the order the build
// lists them.
std::span<const EmbeddedFile> EmbeddedScripts();

}  // namespace brenlow::web
