// Small pieces shared by the report's SVG pictures and HTML page.
#pragma once

#include <string>
#include <string_view>

namespace motorcal::tool {

/// text with &, <, > and " written as entities, for element text and
/// attribute values. Control characters become '?' unless kept (a page's
/// text may hold line breaks; an SVG attribute must not).
std::string escape_xml(std::string_view text, bool keep_control = false);

/// 1, 2 or 5 times a power of ten, at most value (value > 0, finite).
double nice_floor(double value);

}  // namespace motorcal::tool
