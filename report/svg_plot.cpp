/*
 * Draws a design grid and a measured grid as one SVG picture, with the deviations magnified so
 * that they can be seen. layout_of() chooses the magnification and the mapping from grid units to
 * pixels, and write_svg_plot() draws through that mapping; plot_is_finite() runs the same layout
 * without drawing. Points are stored row by row, and a non-finite point is left out of the extent,
 * the statistics and the drawing. The text passes through a buffering sink that remembers a failed
 * write until the end.
 */
#include "svg_plot.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "markup.h"
#include "number_io.h"

namespace motorcal::tool {

namespace {

// Layout, in pixels.
constexpr double kPlotSize = 720.0;  // the longer side of the data area
// A side that would come out shorter is stretched to this, at the price of unequal scales on the
// two axes.
constexpr double kMinPlotSide = 240.0;
constexpr double kMarginLeft = 100.0;
constexpr double kMarginRight = 40.0;
constexpr double kMarginTop = 56.0;
constexpr double kAxisBand = 60.0;  // below the data area: tick labels, axis title
// Room for four legend rows 22 pixels apart; write_svg_plot() adds to the canvas height for more.
constexpr double kLegendHeight = 118.0;
// Applied on both sides, so a data extent of 100 gives a plot area 108 wide.
constexpr double kPadding = 0.04;  // of the data extent, around the data

// The legend swatches in write_svg_plot() spell these colours out again as literal text, so a
// colour changed here must be changed there too.
constexpr std::string_view kDesignColour = "#9a9a9a";
constexpr std::string_view kMeasuredColour = "#1f5fbf";
constexpr std::string_view kVectorColour = "#d0281e";
constexpr std::string_view kFailedColour = "#ff9f1a";
constexpr std::string_view kFlaggedColour = "#b0179b";
constexpr std::string_view kMissingColour = "#111111";
// The legend's ring and cross repeat this size as literals: radius 6, and arms of 0.75 * 6 = 4.5.
constexpr double kMarkRadius = 6.0;  // pixels

// Flushes the text to the file in pieces so that huge grids need no huge
// buffer.
class Sink {
 public:
  explicit Sink(std::FILE* out) : out_(out) {}
  // A failure in this last flush cannot be reported, so write_svg_plot() calls flush() itself
  // first. The FILE is not closed here.
  ~Sink() { flush(); }
  Sink& operator<<(std::string_view text) {
    buffer_ += text;
    // The size is tested after appending, so the buffer can pass 1 MiB by the length of one piece.
    if (buffer_.size() > (1u << 20)) flush();
    return *this;
  }
  Sink& operator<<(double value) {
    append_number(buffer_, value, 2);
    return *this;
  }
  // Without this overload an int such as the row count would convert to double and be written by
  // append_number().
  Sink& operator<<(int value) { return *this << std::string_view(std::to_string(value)); }
  bool flush() {
    // A short write clears ok_ for good. The buffer is emptied even then, so memory stays bounded
    // while the rest of the picture is produced.
    if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size())
      ok_ = false;
    buffer_.clear();
    return ok_;
  }

 private:
  std::FILE* out_;
  std::string buffer_;
  bool ok_ = true;
};

bool finite(const SPosition2D& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Decimals that show every multiple of step exactly enough.
int decimals_for(double step) {
  // Step 0.05 gives ceil(1.301) = 2 decimals, and step 20 gives -1, clamped to 0. The 1e-9 keeps a
  // logarithm that rounds to just above a whole number, as can happen for 0.01, from adding a
  // decimal.
  const int d = static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  return std::clamp(d, 0, 12);
}

// Text for a legend figure: decimals digits after the point, or four
// significant digits for a figure too small for them.
std::string legend_number(double value, int decimals) {
  // Zero and non-finite values skip this branch and go to format_number().
  if (value != 0.0 && std::isfinite(value) && std::abs(value) < 1e-4) {
    std::array<char, 32> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::general, 4);
    return std::string(buffer.data(), result.ptr);
  }
  return format_number(value, decimals);
}

std::string tick_text(double value, double step) {
  const int decimals = decimals_for(step);
  // A value that is zero but for rounding, or minus zero, becomes plain 0, so no stray sign
  // reaches the label.
  if (std::abs(value) < step * 1e-9) value = 0.0;
  return format_number(value, decimals);
}

// The multiples of step from lo to lo + span, at most a few dozen: a step
// below the coordinates' resolution would otherwise never move on.
std::vector<double> tick_values(double lo, double span, double step) {
  std::vector<double> ticks;
  // With lo -4.2, span 10 and step 2 the first multiple is ceil(-2.1) = -2, giving ticks -4, -2,
  // 0, 2, 4. Each tick is multiplied out from its index, so rounding does not build up along the
  // axis.
  const double first = std::ceil(lo / step);
  for (int k = 0; k < 40; ++k) {
    const double t = (first + k) * step;
    // Written as a negated <= so that a NaN also ends the loop.
    if (!(t <= lo + span) || (!ticks.empty() && t == ticks.back())) break;
    ticks.push_back(t);
  }
  return ticks;
}

struct Box {
  // The limits start inside out: the first finite point sets all four, and until then empty()
  // holds.
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();
  double max_x = -std::numeric_limits<double>::infinity();
  double max_y = -std::numeric_limits<double>::infinity();
  void add(const SPosition2D& p) {
    // A point with one bad coordinate is skipped whole, so x and y are filled together and empty()
    // need look only at x.
    if (!finite(p)) return;
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  bool empty() const { return !(min_x <= max_x); }
};

// Median spacing of neighbouring design points (rows and columns together).
double grid_pitch(const PlotInput& in) {
  // Each point contributes the distance to its right and its lower neighbour, so every
  // neighbouring pair is counted once. The caller must have checked usable(), as the indexing is
  // unchecked.
  std::vector<double> steps;
  const auto at = [&](int i, int j) {
    return in.design[static_cast<std::size_t>(i * in.cols + j)];
  };
  for (int i = 0; i < in.rows; ++i) {
    for (int j = 0; j < in.cols; ++j) {
      const SPosition2D p = at(i, j);
      if (j + 1 < in.cols) {
        const SPosition2D q = at(i, j + 1);
        const double d = std::hypot(q.x - p.x, q.y - p.y);
        // Coincident neighbours would pull the median towards zero, and a NaN would break the
        // ordering nth_element needs.
        if (std::isfinite(d) && d > 0) steps.push_back(d);
      }
      if (i + 1 < in.rows) {
        const SPosition2D q = at(i + 1, j);
        const double d = std::hypot(q.x - p.x, q.y - p.y);
        if (std::isfinite(d) && d > 0) steps.push_back(d);
      }
    }
  }
  if (steps.empty()) return 0.0;
  // Only the middle element has to be in place, so a full sort is not needed. For an even count it
  // is the upper of the two middle ones: 1, 2, 3, 4 gives 3.
  std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2),
                   steps.end());
  return steps[steps.size() / 2];
}

// Guards the indexing of both arrays. Surplus points are allowed, but motor must be at least as
// long as design; the product is taken in size_t so that it does not overflow int.
bool usable(const PlotInput& in) {
  return in.rows > 0 && in.cols > 0 &&
         in.design.size() >=
             static_cast<std::size_t>(in.rows) * static_cast<std::size_t>(in.cols) &&
         in.motor.size() >= in.design.size();
}

// Unmagnified distances in grid units between design and motor points; all zero when no pair is
// finite.
struct Deviation {
  double max = 0.0;
  double rms = 0.0;
  std::size_t count = 0;
};

Deviation deviations(const PlotInput& in) {
  Deviation dev;
  double sum = 0.0;
  for (std::size_t n = 0; n < static_cast<std::size_t>(in.rows * in.cols); ++n) {
    const double d = std::hypot(in.motor[n].x - in.design[n].x, in.motor[n].y - in.design[n].y);
    if (!std::isfinite(d)) continue;
    dev.max = std::max(dev.max, d);
    sum += d * d;
    ++dev.count;
  }
  // The mean runs over the finite pairs only: distances 3 and 4 give sqrt(25 / 2) = 3.54, with max
  // 4.
  if (dev.count > 0) dev.rms = std::sqrt(sum / static_cast<double>(dev.count));
  return dev;
}

}  // namespace

// Aims at a longest deviation vector of about three quarters of the grid pitch, so that vectors of
// neighbouring points stay apart. Falls back to 1 when nothing can be derived.
double default_plot_scale(const PlotInput& input) {
  if (!usable(input)) return 1.0;
  const double pitch = grid_pitch(input);
  // scale_floor stands in for a smaller largest deviation, which limits how far tiny deviations
  // are blown up.
  const double largest = std::max(deviations(input).max, input.scale_floor);
  if (!(pitch > 0) || !(largest > 0)) return 1.0;
  // Pitch 10 and largest deviation 0.003 give 0.75 * 10 / 0.003 = 2500 before nice_floor(). A tiny
  // deviation can overflow the quotient, hence the check on the next line.
  const double scale = nice_floor(0.75 * pitch / largest);
  return std::isfinite(scale) && scale > 0 ? scale : 1.0;
}

namespace {

// Where everything goes: the points as drawn and the plot area's place and
// scale, in picture units.
struct Layout {
  PlotInput in;                    // rows and cols 0 when the grid cannot be drawn
  double k = 0.0;                  // the deviations' magnification
  std::vector<SPosition2D> shown;  // design + k * deviation, grid units
  double lo_x = 0.0;               // grid coordinates at the plot area's low corner
  double lo_y = 0.0;
  double span_x = 0.0;  // grid units across the plot area
  double span_y = 0.0;
  double sx = 0.0;  // picture units per grid unit
  double sy = 0.0;
  double width = 0.0;  // the plot area, picture units
  double height = 0.0;

  // Every number the picture would hold is finite.
  bool finite() const {
    // Points already non-finite in the input are gaps and do not count; what is looked for is a
    // finite pair that the magnification has pushed out of range. The tool:: prefix is needed
    // because this member hides the free function.
    for (std::size_t n = 0; n < shown.size(); ++n)
      if (tool::finite(in.design[n]) && tool::finite(in.motor[n]) && !tool::finite(shown[n]))
        return false;
    for (const double v : {k, lo_x, lo_y, span_x, span_y, sx, sy, width, height})
      if (!std::isfinite(v)) return false;
    // Two finite numbers can still add up to infinity, so the far edges are tested as sums.
    return std::isfinite(lo_x + span_x) && std::isfinite(lo_y + span_y);
  }
};

Layout layout_of(const PlotInput& input) {
  Layout layout;
  layout.in = input;
  PlotInput& in = layout.in;
  // With rows and cols at zero the loops over points do nothing, and the picture still gets its
  // frame, axes and legend.
  if (!usable(in)) {
    in.rows = 0;
    in.cols = 0;
  }
  // A positive scale from the caller wins; zero, a negative number or NaN selects the default.
  layout.k = in.scale > 0 ? in.scale : default_plot_scale(in);
  const std::size_t n_points =
      static_cast<std::size_t>(in.rows) * static_cast<std::size_t>(in.cols);
  std::vector<SPosition2D>& shown = layout.shown;
  shown.resize(n_points);
  const double k = layout.k;
  Box box;
  for (std::size_t n = 0; n < n_points; ++n) {
    const SPosition2D d = in.design[n];
    const SPosition2D m = in.motor[n];
    // Design 10, motor 10.002 and k 500 draw the point at 10 + 500 * 0.002 = 11.
    shown[n] = {d.x + k * (m.x - d.x), d.y + k * (m.y - d.y)};
    // Both positions enter the box, so the magnified grid fits into the plot area as well as the
    // design.
    box.add(d);
    box.add(shown[n]);
  }
  // With no finite point at all, a unit square keeps the scales below finite.
  if (box.empty()) box = Box{0.0, 0.0, 1.0, 1.0};
  double& span_x = layout.span_x;
  span_x = box.max_x - box.min_x;
  double& span_y = layout.span_y;
  span_y = box.max_y - box.min_y;
  // A single row or column has no extent across it and gets a tenth of the other side; a single
  // point gets 0.1 both ways.
  const double span = std::max(span_x, span_y) > 0 ? std::max(span_x, span_y) : 1.0;
  if (span_x <= 0) span_x = span * 0.1;
  if (span_y <= 0) span_y = span * 0.1;
  // Needs the spans before they are widened below. A flat direction is also shifted by half its
  // made-up span, which centres the data: a column at x = 5 with span_x 2 starts at 5 - 0.08 - 1 =
  // 3.92 and ends at 6.08.
  layout.lo_x = box.min_x - kPadding * span_x - (box.max_x == box.min_x ? span_x / 2 : 0);
  layout.lo_y = box.min_y - kPadding * span_y - (box.max_y == box.min_y ? span_y / 2 : 0);
  span_x *= 1 + 2 * kPadding;
  span_y *= 1 + 2 * kPadding;

  // Equal scales on both axes unless that makes one side too short.
  double& sx = layout.sx;
  // The longer side takes the full 720 pixels and the shorter one follows in proportion.
  sx = kPlotSize / std::max(span_x, span_y);
  double& sy = layout.sy;
  sy = sx;
  double& width = layout.width;
  width = span_x * sx;
  double& height = layout.height;
  height = span_y * sy;
  // Only the short axis is rescaled. Spans of 1080 by 108 start at 0.667 pixels per unit and a
  // height of 72, which becomes 240 with sy = 2.22 while sx stays.
  if (width < kMinPlotSide) {
    width = kMinPlotSide;
    sx = width / span_x;
  }
  if (height < kMinPlotSide) {
    height = kMinPlotSide;
    sy = height / span_y;
  }
  return layout;
}

}  // namespace

bool plot_is_finite(const PlotInput& input) { return layout_of(input).finite(); }

// Writes to out without closing it, and returns false if a write or the final flush failed.
bool write_svg_plot(std::FILE* out, const PlotInput& input) {
  const Layout layout = layout_of(input);
  const PlotInput& in = layout.in;
  const double k = layout.k;
  const std::vector<SPosition2D>& shown = layout.shown;
  const std::size_t n_points = shown.size();
  const double lo_x = layout.lo_x, lo_y = layout.lo_y;
  const double span_x = layout.span_x, span_y = layout.span_y;
  const double sx = layout.sx, sy = layout.sy;
  const double width = layout.width, height = layout.height;
  // The lower bound of 560 leaves room for the second legend column, which starts 390 pixels from
  // the left margin.
  const double canvas_w = kMarginLeft + std::max(width, 560.0) + kMarginRight;
  // Legend rows past the four of the plain plot.
  const int extra_rows = (in.residual_map || !in.flagged_nodes.empty() ? 1 : 0) +
                         (in.residual_map || !in.missing_nodes.empty() ? 1 : 0) -
                         (in.residual_map ? 1 : 0);
  // A residual map always lists flagged and missing marks but no failed cells, which makes one
  // extra row. The plain plot gains a row for each of the two lists that is not empty.
  const double canvas_h = kMarginTop + height + kAxisBand + kLegendHeight + 22.0 * extra_rows;
  const double left = kMarginLeft;
  const double top = kMarginTop;
  const double bottom = top + height;
  const auto px = [&](double x) { return left + (x - lo_x) * sx; };
  // SVG's y grows downwards, so the axis is turned over: lo_y lands on bottom.
  const auto py = [&](double y) { return bottom - (y - lo_y) * sy; };

  Sink svg(out);
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << canvas_w << "\" height=\""
      << canvas_h << "\" viewBox=\"0 0 " << canvas_w << " " << canvas_h << "\""
      << " font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"13\">\n"
      << "<defs><marker id=\"arrow\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\""
      << " markerWidth=\"4\" markerHeight=\"4\" orient=\"auto\">"
      << "<path d=\"M0,0 L10,5 L0,10 z\" fill=\"" << kVectorColour << "\"/></marker>"
      << "<clipPath id=\"data\"><rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << width
      << "\" height=\"" << height << "\"/></clipPath></defs>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";

  // The title is free text, and an unescaped & or < would make the XML invalid. The temporary
  // string lives until the end of the statement, so viewing it is fine.
  svg << "<text x=\"" << left << "\" y=\"30\" font-size=\"16\" font-weight=\"bold\">"
      << std::string_view(escape_xml(in.title)) << "</text>\n";

  // Axes: frame, ticks, grid lines, labels.
  const double step_x = nice_floor(span_x / 6.0);
  // The number of steps follows the height, so ticks are about as dense as on the x axis: 240 by
  // 720 pixels asks for 6 * 240 / 720 = 2.
  const double step_y = nice_floor(span_y / std::max(2.0, 6.0 * height / width));
  svg << "<g stroke=\"#e6e6e6\" stroke-width=\"1\">\n";
  // Grid lines come before the data because SVG paints in document order.
  for (const double t : tick_values(lo_x, span_x, step_x))
    svg << "<line x1=\"" << px(t) << "\" y1=\"" << top << "\" x2=\"" << px(t) << "\" y2=\""
        << bottom << "\"/>\n";
  for (const double t : tick_values(lo_y, span_y, step_y))
    svg << "<line x1=\"" << left << "\" y1=\"" << py(t) << "\" x2=\"" << left + width << "\" y2=\""
        << py(t) << "\"/>\n";
  svg << "</g>\n<g font-size=\"12\" fill=\"#333\">\n";
  for (const double t : tick_values(lo_x, span_x, step_x))
    svg << "<line x1=\"" << px(t) << "\" y1=\"" << bottom << "\" x2=\"" << px(t) << "\" y2=\""
        << bottom + 5 << "\" stroke=\"#333\"/><text x=\"" << px(t) << "\" y=\"" << bottom + 19
        << "\" text-anchor=\"middle\">" << std::string_view(tick_text(t, step_x)) << "</text>\n";
  for (const double t : tick_values(lo_y, span_y, step_y))
    svg << "<line x1=\"" << left - 5 << "\" y1=\"" << py(t) << "\" x2=\"" << left << "\" y2=\""
        << py(t) << "\" stroke=\"#333\"/><text x=\"" << left - 8 << "\" y=\"" << py(t) + 4
        << "\" text-anchor=\"end\">" << std::string_view(tick_text(t, step_y)) << "</text>\n";
  svg << "<text x=\"" << left + width / 2 << "\" y=\"" << bottom + 42
      << "\" text-anchor=\"middle\" font-size=\"13\">x (column coordinate)</text>\n"
      << "<text transform=\"translate(22," << top + height / 2
      << ") rotate(-90)\" text-anchor=\"middle\" font-size=\"13\">y (row coordinate)</text>\n"
      << "</g>\n";

  const auto at = [&](const std::vector<SPosition2D>& grid, int i, int j) {
    return grid[static_cast<std::size_t>(i) * static_cast<std::size_t>(in.cols) +
                static_cast<std::size_t>(j)];
  };
  // Polylines along rows and columns; a non-finite point breaks the line.
  const auto draw_grid = [&](const std::vector<SPosition2D>& grid, std::string_view colour,
                             double stroke) {
    svg << "<g fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"" << stroke << "\">\n";
    const auto line = [&](int count, auto point_of) {
      std::string path;
      bool pen_down = false;
      for (int t = 0; t < count; ++t) {
        const SPosition2D p = point_of(t);
        if (!finite(p)) {
          pen_down = false;
          continue;
        }
        // Points A, gap, B, C give "M A M B L C". A point alone between gaps leaves a bare move,
        // which draws no line.
        path += pen_down ? " L" : (path.empty() ? "M" : " M");
        append_number(path, px(p.x), 2);
        path += ',';
        append_number(path, py(p.y), 2);
        pen_down = true;
      }
      if (!path.empty()) svg << "<path d=\"" << std::string_view(path) << "\"/>\n";
    };
    for (int i = 0; i < in.rows; ++i) line(in.cols, [&](int j) { return at(grid, i, j); });
    for (int j = 0; j < in.cols; ++j) line(in.rows, [&](int i) { return at(grid, i, j); });
    svg << "</g>\n";
  };

  // Everything up to the matching end tag is cut off at the plot area's edge; the frame is drawn
  // after it.
  svg << "<g clip-path=\"url(#data)\">\n";
  // Failed cells, under everything else.
  svg << "<g fill=\"" << kFailedColour << "\" fill-opacity=\"0.55\" stroke=\"" << kFailedColour
      << "\" stroke-width=\"1.5\">\n";
  for (const int cell : in.failed_cells) {
    // Fewer than two columns means no cells, and cols - 1 would be a zero divisor below.
    if (in.cols < 2 || cell < 0) continue;
    // Cells are numbered row by row with one fewer per row than points: with 4 columns, cell 7 is
    // row 2, column 1.
    const int i = cell / (in.cols - 1);
    const int j = cell % (in.cols - 1);
    if (i + 1 >= in.rows) continue;
    // The corners are taken around the cell; in row order the polygon would cross itself.
    const SPosition2D c[4] = {at(in.design, i, j), at(in.design, i, j + 1),
                              at(in.design, i + 1, j + 1), at(in.design, i + 1, j)};
    if (!std::all_of(std::begin(c), std::end(c), finite)) continue;
    svg << "<polygon points=\"";
    for (const SPosition2D& p : c) svg << px(p.x) << "," << py(p.y) << " ";
    svg << "\"/>\n";
  }
  svg << "</g>\n";
  draw_grid(in.design, kDesignColour, 1.0);
  draw_grid(shown, kMeasuredColour, 1.2);
  // Deviation vectors, with arrow heads where they are long enough to carry one.
  svg << "<g stroke=\"" << kVectorColour << "\" stroke-width=\"1.4\">\n";
  for (std::size_t n = 0; n < n_points; ++n) {
    const SPosition2D d = in.design[n];
    const SPosition2D s = shown[n];
    if (!finite(d) || !finite(s)) continue;
    // Measured in pixels after mapping, because the two axes may have different scales. Under half
    // a pixel nothing would be seen, and a head 4 stroke widths (5.6 pixels) long needs a line of
    // 10 to sit on.
    const double length = std::hypot(px(s.x) - px(d.x), py(s.y) - py(d.y));
    if (length < 0.5) continue;
    svg << "<line x1=\"" << px(d.x) << "\" y1=\"" << py(d.y) << "\" x2=\"" << px(s.x) << "\" y2=\""
        << py(s.y) << "\"" << std::string_view(length >= 10 ? " marker-end=\"url(#arrow)\"" : "")
        << "/>\n";
  }
  svg << "</g>\n";
  // Flagged marks: rings; missing marks: crosses, at their design points.
  const auto node_point = [&](int node, SPosition2D& p) {
    // The sign is tested before the cast, which would turn a negative index into a huge one.
    // Skipped nodes still count in the legend, which gives the length of the list.
    if (node < 0 || static_cast<std::size_t>(node) >= n_points) return false;
    p = in.design[static_cast<std::size_t>(node)];
    return finite(p);
  };
  if (!in.flagged_nodes.empty()) {
    svg << "<g fill=\"none\" stroke=\"" << kFlaggedColour << "\" stroke-width=\"2\">\n";
    for (const int node : in.flagged_nodes) {
      SPosition2D p;
      if (!node_point(node, p)) continue;
      svg << "<circle cx=\"" << px(p.x) << "\" cy=\"" << py(p.y) << "\" r=\"" << kMarkRadius
          << "\"/>\n";
    }
    svg << "</g>\n";
  }
  if (!in.missing_nodes.empty()) {
    svg << "<g stroke=\"" << kMissingColour << "\" stroke-width=\"2\">\n";
    for (const int node : in.missing_nodes) {
      SPosition2D p;
      if (!node_point(node, p)) continue;
      // The cross is smaller than the ring, so a node in both lists shows both signs.
      const double x = px(p.x), y = py(p.y), r = kMarkRadius * 0.75;
      svg << "<path d=\"M" << x - r << "," << y - r << " L" << x + r << "," << y + r << " M"
          << x - r << "," << y + r << " L" << x + r << "," << y - r << "\"/>\n";
    }
    svg << "</g>\n";
  }
  svg << "</g>\n";
  svg << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << width << "\" height=\""
      << height << "\" fill=\"none\" stroke=\"#333\"/>\n";

  // Legend and scale bar.
  const double ly = bottom + kAxisBand + 8;
  svg << "<g font-size=\"13\" fill=\"#222\">\n";
  // Both views are read only during the call, so callers may pass temporary strings for text.
  const auto entry = [&](double x, double y, std::string_view swatch, std::string_view text) {
    svg << "<g transform=\"translate(" << x << "," << y << ")\">" << swatch
        << "<text x=\"34\" y=\"4\">" << text << "</text></g>\n";
  };
  const std::string k_text = format_number(k);
  const bool residuals = in.residual_map;
  entry(left, ly,
        "<line x1=\"0\" y1=\"0\" x2=\"26\" y2=\"0\" stroke=\"#9a9a9a\" stroke-width=\"2\"/>",
        residuals ? "design grid through the linear terms" : "design grid");
  entry(left, ly + 22,
        "<line x1=\"0\" y1=\"0\" x2=\"26\" y2=\"0\" stroke=\"#1f5fbf\" stroke-width=\"2\"/>",
        std::string_view((residuals ? "marks, residuals \xC3\x97"
                                    : "measured (motor) grid, deviations \xC3\x97") +
                         k_text));
  entry(left, ly + 44,
        "<line x1=\"0\" y1=\"0\" x2=\"24\" y2=\"0\" stroke=\"#d0281e\" stroke-width=\"1.6\" "
        "marker-end=\"url(#arrow)\"/>",
        std::string_view((residuals ? "residual after the linear terms, \xC3\x97"
                                    : "deviation vector motor \xE2\x88\x92 design, \xC3\x97") +
                         k_text));
  // From here the rows depend on the input, so the position is carried along; the conditions must
  // match those of extra_rows or the canvas height will not fit.
  double row_y = ly + 66;
  if (residuals || !in.flagged_nodes.empty()) {
    entry(left, row_y,
          "<circle cx=\"13\" cy=\"0\" r=\"6\" fill=\"none\" stroke=\"#b0179b\" "
          "stroke-width=\"2\"/>",
          std::string_view("flagged marks (left out of the fit): " +
                           std::to_string(in.flagged_nodes.size())));
    row_y += 22;
  }
  if (residuals || !in.missing_nodes.empty()) {
    entry(left, row_y,
          "<path d=\"M8.5,-4.5 L17.5,4.5 M8.5,4.5 L17.5,-4.5\" stroke=\"#111111\" "
          "stroke-width=\"2\"/>",
          std::string_view("missing marks: " + std::to_string(in.missing_nodes.size())));
    row_y += 22;
  }
  if (!residuals)
    entry(left, row_y,
          "<rect x=\"0\" y=\"-7\" width=\"26\" height=\"14\" fill=\"#ff9f1a\" "
          "fill-opacity=\"0.55\" stroke=\"#ff9f1a\"/>",
          std::string_view("failed cells: " + std::to_string(in.failed_cells.size())));

  // The scale bar: a deviation of `bar` grid units, drawn magnified.
  const Deviation dev = usable(in) ? deviations(in) : Deviation{};
  // The bar lies horizontally, so the x scale applies even where sy differs.
  const double unit_px = k * sx;  // pixels per unit of deviation
  // Aims at a bar of about 120 pixels: k 500 and sx 0.72 make 360 pixels per unit, so 120 / 360 =
  // 0.333 goes into nice_floor(). The lower bound keeps that argument positive if the quotient
  // underflows.
  const double bar = nice_floor(std::max(120.0 / unit_px, std::numeric_limits<double>::min()));
  const double bar_px = bar * unit_px;
  const double bx = left + 390;
  // A bar that is not finite, or is too short or too long for the legend, is left out together
  // with its text.
  if (std::isfinite(bar_px) && bar_px > 1 && bar_px < 400) {
    svg << "<g transform=\"translate(" << bx << "," << ly + 4 << ")\" stroke=\"#222\" "
        << "stroke-width=\"2\"><line x1=\"0\" y1=\"0\" x2=\"" << bar_px << "\" y2=\"0\"/>"
        << "<line x1=\"0\" y1=\"-6\" x2=\"0\" y2=\"6\"/><line x1=\"" << bar_px
        << "\" y1=\"-6\" x2=\"" << bar_px << "\" y2=\"6\"/></g>\n";
    svg << "<text x=\"" << bx << "\" y=\"" << ly + 24 << "\">"
        << std::string_view(residuals ? "residual" : "deviation")
        << " scale: " << std::string_view(bar < 1e-4 ? legend_number(bar, 0) : tick_text(bar, bar))
        << " grid units</text>\n";
  }
  // Both figures take their decimals from the largest one, so that they can be compared: 0.0123
  // needs 2, plus 2 gives 4, and at least 3 are used.
  svg << "<text x=\"" << bx << "\" y=\"" << ly + 48 << "\">largest "
      << std::string_view(residuals ? "residual " : "deviation ")
      << std::string_view(legend_number(dev.max, std::max(3, decimals_for(dev.max) + 2)))
      << ", RMS "
      << std::string_view(legend_number(dev.rms, std::max(3, decimals_for(dev.max) + 2)))
      << "</text>\n";
  svg << "<text x=\"" << bx << "\" y=\"" << ly + 70 << "\">" << in.rows << " \xC3\x97 " << in.cols;
  if (residuals)
    svg << " marks</text>\n";
  else
    svg << " points, " << std::max(0, (in.rows - 1) * (in.cols - 1)) << " cells</text>\n";
  svg << "</g>\n</svg>\n";
  // The sink must be emptied before fflush(), or the last piece would reach the stream only in the
  // destructor, after the result was decided.
  const bool flushed = svg.flush();
  return flushed && std::fflush(out) == 0 && std::ferror(out) == 0;
}

}  // namespace motorcal::tool
