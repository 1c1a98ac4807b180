// The pictures of a grid fit: (a) the residual after the linear terms as
// arrows over a heat map of its length, (b) a heat map of the marks minus
// the fitted grid (what the fit took out); and of a self-calibration: the
// plate's and the stage's errors. One SVG, whose size is bounded
// whatever the plate: at most about 60 arrows a side, each heat map one
// embedded PNG of at most 256 pixels a side, labels and markers capped.
#pragma once

#include <motorcal/motorcal.h>

#include <string>
#include <string_view>
#include <vector>

namespace motorcal::tool {

struct FitPlot {
  std::string svg;    // the picture, or empty when refused
  std::string error;  // why it was refused, one phrase
};

/// The pictures of fit (design row-major, fit.rows x fit.columns points).
/// title heads the picture (shortened to fit its width); unit names the
/// lengths ("" for grid units). standalone adds the XML declaration (a file
/// of its own); without it the SVG can be placed inline in an HTML page.
/// Refused when the design has no extent (all its points at one place) or
/// the grid is not rows x columns.
FitPlot fit_plot_svg(const std::vector<SPosition2D>& design, const SGridFitResult& fit,
                     std::string_view title, std::string_view unit, bool standalone);

/// The pictures of a self-calibration (design row-major, result.rows x
/// result.columns): (a) the plate's errors as arrows over a heat map of
/// their length, (b) a heat map of the stage's errors at the placed view's
/// nodes; bounded as fit_plot_svg's.
FitPlot selfcal_plot_svg(const std::vector<SPosition2D>& design, const SSelfCalResult& result,
                         std::string_view title, std::string_view unit, bool standalone);

/// An RGB image (width x height, 3 bytes a pixel, rows top down) as a PNG
/// file: stored (uncompressed) deflate blocks, no library needed.
std::string png_image(const std::vector<unsigned char>& rgb, int width, int height);

/// data as base64 (RFC 4648, padded).
std::string base64(std::string_view data);

}  // namespace motorcal::tool
