#pragma once

// The report page's source files, embedded at build time (cmake/embed_files.cmake). Internal to
// the views.

#include <string_view>

namespace orvel_views::report_assets {

/// src/orvel_views/report/page.html: the page, with the places of the title, style, data and
/// script marked.
extern const std::string_view PAGE;
/// src/orvel_views/report/report.css.
extern const std::string_view STYLE;
/// src/orvel_views/report/report.js.
extern const std::string_view SCRIPT;

}  // namespace orvel_views::report_assets
