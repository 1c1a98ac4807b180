/*
 * Draws two vector fields over one design lattice as a single SVG picture with heat maps, arrows,
 * markers, axes and a legend. The two public functions check their result's sizes and reduce it to
 * a FieldPlot; field_plot_svg then does the drawing for both. It first derives the lattice steps,
 * colour scales, arrow scale and frame, and after that writes elements in painting order, since
 * later SVG elements cover earlier ones. Heat maps are encoded as PNG here and embedded as base64,
 * so the picture needs no second file. Per-node arrays are row-major and must hold rows times
 * columns entries. A result that cannot be drawn comes back with an error text in place of a
 * picture.
 */
#include "fit_plot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "markup.h"
#include "number_io.h"
#include "report_text.h"

namespace motorcal::tool {

// ------------------------------------------------------------ PNG

namespace {

// Table-driven CRC-32. Because the value is inverted on entry and on exit, passing the CRC of a
// first part as crc continues it: crc32(b, crc32(a)) equals the CRC of a followed by b.
std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0) {
  // Built once, on the first call; an entry is the effect of shifting one byte value through the
  // eight bit steps.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (const char ch : data)
    crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Most significant byte first, as PNG and the Adler-32 trailer of zlib need it.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The length counts the data alone, while the CRC covers the type and the data. Hence body joins
// the two before the checksum is taken.
void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put32(out, crc32(body));
}

}  // namespace

// rgb must hold width * height * 3 bytes, top row first; the size is not checked here. The pixels
// are stored uncompressed, which needs no compression library and costs little at the sizes
// heat_image makes.
std::string png_image(const std::vector<unsigned char>& rgb, int width, int height) {
  std::string raw;  // filter byte 0 before each row
  // Widened before multiplying so that the byte counts are not computed in int.
  const auto row_bytes = static_cast<std::size_t>(width) * 3;
  raw.reserve((row_bytes + 1) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(rgb.data()) + row_bytes * static_cast<std::size_t>(y),
               row_bytes);
  }
  // zlib: header, stored deflate blocks of at most 65535 bytes, Adler-32.
  std::string z = "\x78\x01";
  std::size_t at = 0;
  // The body runs at least once, so that even empty data gets a final block. An image of 256 x 256
  // has 256 * 769 = 196864 raw bytes: three blocks of 65535 and a last one of 259.
  do {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    // The block's first byte: 1 marks the last block, and the zero type bits say stored.
    z += static_cast<char>(last ? 1 : 0);
    // The length goes low byte first and is followed by its complement, by which a reader checks
    // it; 65535 is written as FF FF 00 00.
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  // Adler-32 runs over the raw bytes, not over the blocks with their headers. Reducing at each
  // step keeps both sums far below 32 bits.
  std::uint32_t a = 1, b = 0;
  for (const char ch : raw) {
    a = (a + static_cast<unsigned char>(ch)) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put32(header, static_cast<std::uint32_t>(width));
  put32(header, static_cast<std::uint32_t>(height));
  // The length 5 must be given: the bytes contain zeros, at which a plain C string would end.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", z);
  // IEND carries no data, yet still has its length of 0 and its CRC.
  chunk(png, "IEND", {});
  return png;
}

// Turns three bytes into four digits at a time. A short last group is filled with zero bits, gives
// n + 1 digits and is padded with "=": the single byte 0x4D becomes "TQ==".
std::string base64(std::string_view data) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t k = 0; k < data.size(); k += 3) {
    const std::size_t n = std::min<std::size_t>(3, data.size() - k);
    std::uint32_t v = 0;
    for (std::size_t m = 0; m < 3; ++m)
      v = (v << 8) | (m < n ? static_cast<unsigned char>(data[k + m]) : 0u);
    for (std::size_t m = 0; m < 4; ++m) out += m <= n ? kDigits[(v >> (18 - 6 * m)) & 0x3F] : '=';
  }
  return out;
}

// ------------------------------------------------------------ picture

namespace {

// Layout, in pixels.
constexpr double kData = 460.0;      // the longer side of a panel's data area
// A long thin grid would otherwise shrink to a strip too small for its ticks and colour bar;
// field_plot_svg widens the frame to this.
constexpr double kMinSide = 160.0;   // the shorter side at least
constexpr double kLeft = 78.0;       // y tick labels and axis title
constexpr double kRight = 128.0;     // the colour bar and its labels
constexpr double kTitleBand = 40.0;  // the picture's title
constexpr double kPanelTitle = 26.0;
constexpr double kAxisBand = 46.0;
constexpr double kLegend = 70.0;
constexpr double kGap = 16.0;
// An upper bound beside the spacing below: 460 / 18 allows 25 arrows a side, so at these values
// the spacing decides.
constexpr int kArrowsPerSide = 60;
constexpr double kArrowSpacing = 18.0;  // pixels between arrows at least
// Grids with more nodes a side are averaged in blocks, which bounds the size of the embedded
// image.
constexpr int kImageSide = 256;
constexpr std::size_t kMaxLabels = 30;
// Past this many missing marks none is crossed, while rings for flagged marks stop at this many.
constexpr std::size_t kMaxMarkers = 400;
constexpr double kCharWidth = 0.6;  // of the font size, DejaVu Sans on average

constexpr std::string_view kArrowColour = "#ffffff";
constexpr std::string_view kArrowEdge = "#111111";
constexpr std::string_view kFlaggedColour = "#e0109b";
constexpr std::string_view kMissingColour = "#111111";
// The heat maps and the "no mark" swatch under the colour bar share this grey, so that the key
// matches the picture.
constexpr unsigned char kNoData[3] = {0xd4, 0xd4, 0xd4};

bool finite(const SPosition2D& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// A figure for a label: six significant digits at most (figure_text), with
// the minus sign a person expects.
std::string label_figure(double value) {
  std::string text = figure_text(value);
  // Replaces a leading hyphen with the UTF-8 bytes of the true minus sign; a hyphen further in, as
  // in an exponent, stays.
  if (!text.empty() && text[0] == '-') text.replace(0, 1, "\xE2\x88\x92");
  return text;
}

// text cut to at most chars characters (UTF-8 aware), "…" marking the cut.
std::string fitted_text(std::string_view text, std::size_t chars) {
  // The first pass counts characters by their lead bytes, skipping continuation bytes (10xxxxxx),
  // and stops early if there is one more than chars.
  std::size_t count = 0, at = 0;
  for (; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (count == chars) break;
    ++count;
  }
  if (at >= text.size()) return std::string(text);
  std::size_t cut = 0;
  count = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if ((static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) continue;
    // The cut falls before the last permitted character, leaving room for the ellipsis: "abcdef"
    // at 4 becomes "abc…". Cutting at a lead byte keeps characters whole.
    if (count + 1 == chars) {
      cut = k;
      break;
    }
    ++count;
  }
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

// A perceptually even colour scale (dark blue to yellow), t in [0, 1].
std::array<unsigned char, 3> colour(double t) {
  static constexpr unsigned char kStops[][3] = {
      {68, 1, 84},    {72, 40, 120},  {62, 74, 137},  {49, 104, 142}, {38, 130, 142},
      {31, 158, 137}, {53, 183, 121}, {109, 205, 89}, {180, 222, 44}, {253, 231, 37}};
  constexpr int kLast = static_cast<int>(std::size(kStops)) - 1;
  // A value that is not finite takes the lowest colour, and one above 1 the highest, so saturated
  // lengths need no treatment by the caller.
  t = std::clamp(std::isfinite(t) ? t : 0.0, 0.0, 1.0) * kLast;
  // k stops one short of the last stop so that k + 1 exists: t = 1 gives k = 8 and f = 1. For t =
  // 0.5 the scaled value is 4.5, halfway between stops 4 and 5, or (35, 144, 140).
  const int k = std::min(static_cast<int>(t), kLast - 1);
  const double f = t - k;
  std::array<unsigned char, 3> c{};
  for (int m = 0; m < 3; ++m)
    c[static_cast<std::size_t>(m)] = static_cast<unsigned char>(
        std::lround(kStops[k][m] + f * (kStops[k + 1][m] - kStops[k][m])));
  return c;
}

std::string hex_colour(const std::array<unsigned char, 3>& c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "#";
  for (const unsigned char v : c) {
    text += kHex[v >> 4];
    text += kHex[v & 0xF];
  }
  return text;
}

// The q-quantile of the finite values (0 for none).
double quantile(std::vector<double> values, double q) {
  // values is a copy, because removing and partial sorting both reorder it.
  values.erase(
      std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
      values.end());
  if (values.empty()) return 0.0;
  // The index is rounded down, without interpolation: q = 0.99 over 100 values gives 98, the
  // second largest.
  const auto k = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

// The part of the plane a panel shows, in design units, and its size in pixels. Once
// field_plot_svg has set it up, width is span_x * s and height is span_y * s; px, py and the ticks
// depend on that.
struct Frame {
  double lo_x = 0, lo_y = 0, span_x = 1, span_y = 1;
  double s = 1;  // pixels per unit, both axes
  double width = 0, height = 0;
};

// Places the shared Frame on the canvas. The frame is pointed to, not owned, and must outlive the
// panel.
struct Panel {
  double left = 0, top = 0;  // of the data area
  const Frame* frame = nullptr;
  double px(double x) const { return left + (x - frame->lo_x) * frame->s; }
  // SVG's y grows downwards, the design's upwards: with height 460, s = 2 and lo_y = 0, y = 10
  // lies 440 pixels below the top.
  double py(double y) const { return top + frame->height - (y - frame->lo_y) * frame->s; }
};

// A length map: per node a length (NaN: no data), its colour scale's top.
struct LengthMap {
  std::vector<double> length;
  double top = 0.0;      // the colour scale's end
  double largest = 0.0;  // over the marks used
  bool saturated = false;
};

// Lengths are kept for all nodes, but only those marked in used set the colour scale, so a flagged
// mark is still coloured without stretching the scale. used must be as long as vectors.
LengthMap length_map(const std::vector<SPosition2D>& vectors,
                     const std::vector<unsigned char>& used, double least) {
  LengthMap map;
  map.length.resize(vectors.size());
  std::vector<double> used_lengths;
  for (std::size_t n = 0; n < vectors.size(); ++n) {
    const double d = std::hypot(vectors[n].x, vectors[n].y);
    map.length[n] = std::isfinite(d) ? d : std::numeric_limits<double>::quiet_NaN();
    if (used[n] && std::isfinite(d)) {
      used_lengths.push_back(d);
      map.largest = std::max(map.largest, d);
    }
  }
  // The top at the 99th percentile, so that one wild mark does not wash the
  // rest into one colour.
  map.top = quantile(used_lengths, 0.99);
  // When the 99th percentile is 0 although some length is not, the largest length serves as the
  // top.
  if (!(map.top > 0.0)) map.top = map.largest;
  // The floor keeps rounding noise from filling the colour scale, and with a positive least it
  // keeps top above 0.
  map.top = std::max(map.top, least);
  for (std::size_t n = 0; n < vectors.size(); ++n)
    if (map.length[n] > map.top * (1 + 1e-12)) map.saturated = true;
  return map;
}

// The heat map as a PNG, at most kImageSide pixels a side: each pixel the
// mean length of the block of b x b nodes it covers.
std::string heat_image(const LengthMap& map, int rows, int cols, int& block, int& iw, int& ih) {
  // Rounded up, and the same for rows and columns: 300 x 100 nodes give (300 + 255) / 256 = 2, an
  // image of 150 x 50 pixels. block, iw and ih go back to the caller, which needs them to place
  // the image.
  block = (std::max(rows, cols) + kImageSide - 1) / kImageSide;
  iw = (cols + block - 1) / block;
  ih = (rows + block - 1) / block;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(iw) * static_cast<std::size_t>(ih) * 3);
  for (int v = 0; v < ih; ++v)
    for (int u = 0; u < iw; ++u) {
      double sum = 0.0;
      int count = 0;
      // The bounds are clipped because the last block of a row or column may be only partly
      // filled.
      for (int i = v * block; i < std::min(rows, (v + 1) * block); ++i)
        for (int j = u * block; j < std::min(cols, (u + 1) * block); ++j) {
          const double d = map.length[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) +
                                      static_cast<std::size_t>(j)];
          if (std::isfinite(d)) {
            sum += d;
            ++count;
          }
        }
      unsigned char* p = &rgb[(static_cast<std::size_t>(v) * static_cast<std::size_t>(iw) +
                               static_cast<std::size_t>(u)) *
                              3];
      // A block is grey only if it holds no length at all; otherwise the mean is over the nodes
      // that have one.
      if (count == 0) {
        std::copy(std::begin(kNoData), std::end(kNoData), p);
      } else {
        const auto c = colour(map.top > 0.0 ? sum / count / map.top : 0.0);
        std::copy(c.begin(), c.end(), p);
      }
    }
  return png_image(rgb, iw, ih);
}

// Collects the picture's text. Numbers and text take separate overloads, so expressions can be
// streamed without formatting them at each place.
class Svg {
 public:
  Svg& operator<<(std::string_view text) {
    out += text;
    return *this;
  }
  Svg& operator<<(double value) {
    // A NaN or infinity would make an attribute unreadable, so 0 is written instead.
    append_number(out, std::isfinite(value) ? value : 0.0, 1);
    return *this;
  }
  std::string out;
};

// Axes of a panel: frame, ticks (at most a dozen a side), labels.
void draw_axes(Svg& svg, const Panel& p, std::string_view unit) {
  const Frame& f = *p.frame;
  // Along x the labels stand side by side: the step grows (1, 2, 5 times a
  // power of ten) until the widest label fits between two ticks.
  const auto ticks = [&](double lo, double span, double pixels, bool side_by_side, auto draw) {
    // Aims at a tick about every 90 pixels, with at least two intervals: a span of 100 over 460
    // pixels asks for 19.6 and gets a step of 10.
    double step = nice_floor(span / std::max(2.0, pixels / 90.0));
    const auto decimals_of = [](double s) {
      // Enough decimals to show the step: 0.05 gives 2, 10 gives 0. The 1e-9 stops an exact power
      // such as 0.01 from being rounded up to one decimal more.
      return std::clamp(static_cast<int>(std::ceil(-std::log10(s) - 1e-9)), 0, 12);
    };
    const auto label = [&](double t, double s) {
      // A tick that should be 0 may come out as a tiny remainder; it is snapped so that the label
      // is a plain 0.
      return format_number(std::abs(t) < s * 1e-9 ? 0.0 : t, decimals_of(s));
    };
    for (int grow = 0; side_by_side && grow < 6; ++grow) {
      std::size_t widest = 0;
      // The first and last ticks stand in for the rest, as the longest labels are found at the
      // ends of the range.
      for (const double t : {std::ceil(lo / step) * step, std::floor((lo + span) / step) * step})
        widest = std::max(widest, label(t, step).size());
      // Reckons 6.5 pixels a character and 12 pixels of space between labels.
      if (pixels * step / span >= 6.5 * static_cast<double>(widest) + 12.0) break;
      // The factor overshoots to the next step before rounding down: 1 becomes 2.6 and so 2, 2
      // becomes 5.2 and so 5, 5 becomes 13 and so 10.
      step = nice_floor(step * 2.6);  // the next of 1, 2, 5
    }
    // Ticks are computed as multiples of the step, not by repeated addition, so that rounding does
    // not build up. The loop bound caps their number whatever the step.
    const double first = std::ceil(lo / step);
    for (int k = 0; k < 24; ++k) {
      const double t = (first + k) * step;
      if (t > lo + span) break;
      draw(t, label(t, step));
    }
  };
  const double bottom = p.top + f.height;
  svg << "<g font-size=\"11\" fill=\"#333\" stroke-width=\"1\">\n";
  ticks(f.lo_x, f.span_x, f.width, true, [&](double t, const std::string& text) {
    svg << "<line x1=\"" << p.px(t) << "\" y1=\"" << bottom << "\" x2=\"" << p.px(t) << "\" y2=\""
        << bottom + 5 << "\" stroke=\"#333\"/><text x=\"" << p.px(t) << "\" y=\"" << bottom + 18
        << "\" text-anchor=\"middle\">" << text << "</text>\n";
  });
  ticks(f.lo_y, f.span_y, f.height, false, [&](double t, const std::string& text) {
    svg << "<line x1=\"" << p.left - 5 << "\" y1=\"" << p.py(t) << "\" x2=\"" << p.left
        << "\" y2=\"" << p.py(t) << "\" stroke=\"#333\"/><text x=\"" << p.left - 8 << "\" y=\""
        << p.py(t) + 4 << "\" text-anchor=\"end\">" << text << "</text>\n";
  });
  // The unit is a caller's text and may hold characters that XML reserves.
  const std::string u = escape_xml(unit_shown(unit));
  svg << "<text x=\"" << p.left + f.width / 2 << "\" y=\"" << bottom + 38
      << "\" text-anchor=\"middle\" font-size=\"12\">x (" << u << ")</text>\n"
      << "<text transform=\"translate(" << p.left - 62 << "," << p.top + f.height / 2
      << ") rotate(-90)\" text-anchor=\"middle\" font-size=\"12\">y (" << u << ")</text>\n"
      << "</g>\n<rect x=\"" << p.left << "\" y=\"" << p.top << "\" width=\"" << f.width
      << "\" height=\"" << f.height << "\" fill=\"none\" stroke=\"#333\"/>\n";
}

// The vertical colour bar right of a panel, labelled in the unit.
void draw_colour_bar(Svg& svg, const Panel& p, const LengthMap& map, std::string_view unit,
                     std::string_view what) {
  const Frame& f = *p.frame;
  const double x = p.left + f.width + 18;
  // At least 120 pixels high, which still fits a panel of the smallest height, 160.
  const double h = std::max(120.0, f.height * 0.8);
  const double y = p.top + (f.height - h) / 2;
  constexpr int kSteps = 32;
  svg << "<g>\n";
  // Step 0 is the lowest rectangle and takes the colour of its middle, 0.5 / 32. The extra 0.6
  // pixel of height overlaps the neighbour and hides seams.
  for (int k = 0; k < kSteps; ++k)
    svg << "<rect x=\"" << x << "\" y=\"" << y + h * (kSteps - 1 - k) / kSteps
        << "\" width=\"16\" height=\"" << h / kSteps + 0.6 << "\" fill=\""
        << hex_colour(colour((k + 0.5) / kSteps)) << "\"/>\n";
  svg << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"16\" height=\"" << h
      << "\" fill=\"none\" stroke=\"#333\"/>\n";
  // The sign "≥" tells the reader that some lengths lie beyond the top and share its colour.
  const std::string top = (map.saturated ? "\xE2\x89\xA5 " : "") + label_figure(map.top);
  svg << "<g font-size=\"11\" fill=\"#222\">"
      << "<text x=\"" << x + 22 << "\" y=\"" << y + 4 << "\">" << top << "</text>"
      << "<text x=\"" << x + 22 << "\" y=\"" << y + h / 2 + 4 << "\">" << label_figure(map.top / 2)
      << "</text>"
      << "<text x=\"" << x + 22 << "\" y=\"" << y + h + 4 << "\">0</text>"
      << "<text x=\"" << x << "\" y=\"" << y - 10 << "\">" << escape_xml(what) << " ("
      << escape_xml(unit_shown(unit)) << ")</text>"
      << "<rect x=\"" << x << "\" y=\"" << y + h + 14 << "\" width=\"16\" height=\"10\" fill=\""
      << hex_colour({kNoData[0], kNoData[1], kNoData[2]}) << "\" stroke=\"#333\"/><text x=\""
      << x + 22 << "\" y=\"" << y + h + 23 << "\">no mark</text></g>\n</g>\n";
}

// A picture of two vector fields over one design lattice: the first drawn
// as arrows over a heat map of its length, the second as a heat map.
struct FieldPanel {
  std::string heading;
  std::vector<SPosition2D> vectors;  // per node, row-major (NaN: none)
};

// Everything field_plot_svg needs, whichever kind of result it came from. design is borrowed and
// must stay alive during the call; used, missing and both panels' vectors need one entry per node.
struct FieldPlot {
  const std::vector<SPosition2D>* design = nullptr;
  int rows = 0, cols = 0;
  double pitch = 0.0;
  std::vector<unsigned char> used;     // nodes that count (colour scale, arrows)
  std::vector<unsigned char> missing;  // nodes crossed
  std::vector<SGridMark> flagged;      // nodes ringed (and labelled in the first panel)
  FieldPanel panels[2];
  std::vector<std::string> notes;  // under the second panel, at most three lines
  // The legend appends an "s" to arrow_word and hands the other two words to plural, so they are
  // given in the singular.
  std::string arrow_word = "residual";
  std::string flagged_word = "flagged mark";
  std::string missing_word = "missing mark";
  std::string title, unit;
  bool standalone = false;
};

// Draws the whole picture. Problems with the input are found before any text is written, so
// plot.svg is still untouched when an error is returned.
FitPlot field_plot_svg(const FieldPlot& in) {
  FitPlot plot;
  const std::vector<SPosition2D>& design = *in.design;
  const int rows = in.rows, cols = in.cols;
  const std::string_view unit = in.unit;
  // Negative sizes are raised to 0 before the cast, which would otherwise turn them into huge
  // counts.
  const std::size_t n =
      static_cast<std::size_t>(std::max(rows, 0)) * static_cast<std::size_t>(std::max(cols, 0));
  if (rows < 1 || cols < 1 || design.size() != n || in.used.size() != n || in.missing.size() != n ||
      in.panels[0].vectors.size() != n || in.panels[1].vectors.size() != n) {
    plot.error = "the result holds no grid of the design's size";
    return plot;
  }
  // The lattice's directions, from its corners: a column step and a row step.
  const auto at = [&](const std::vector<SPosition2D>& g, int i, int j) {
    return g[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) +
             static_cast<std::size_t>(j)];
  };
  // Taking the steps from the corners spreads rounding over the whole grid: five columns from x =
  // 0 to 40 give 40 / 4 = 10. Rotated and skewed lattices work too, since a step has both
  // components.
  const SPosition2D origin = at(design, 0, 0);
  SPosition2D col_step{0, 0}, row_step{0, 0};
  if (cols > 1) {
    const SPosition2D e = at(design, 0, cols - 1);
    col_step = {(e.x - origin.x) / (cols - 1), (e.y - origin.y) / (cols - 1)};
  }
  if (rows > 1) {
    const SPosition2D e = at(design, rows - 1, 0);
    row_step = {(e.x - origin.x) / (rows - 1), (e.y - origin.y) / (rows - 1)};
  }
  // One row or one column: the missing direction square to the other.
  if (cols == 1) col_step = {row_step.y, -row_step.x};
  // A quarter turn of the column step: (10, 0) gives (0, 10). For a single node both steps remain
  // 0 and the extent test below refuses the grid.
  if (rows == 1) row_step = {-col_step.y, col_step.x};
  const double pitch = in.pitch;
  // The area of one cell, from the cross product. It is 0 when the steps are parallel or one is
  // missing; the absolute value admits mirrored lattices.
  const double extent = std::abs(col_step.x * row_step.y - col_step.y * row_step.x);
  if (!finite(origin) || !finite(col_step) || !finite(row_step) || !(extent > 0.0) ||
      !(pitch > 0.0) || !std::isfinite(pitch)) {
    plot.error = "the design grid has no extent (its points lie at one place or on one line)";
    return plot;
  }

  const std::vector<unsigned char>& used = in.used;
  // Lengths below `least` are rounding, not the plate's: an exact plate
  // shows flat colour and short arrows, not its rounding magnified.
  double largest_coordinate = 0.0;
  for (const SPosition2D& d : design)
    largest_coordinate = std::max({largest_coordinate, std::abs(d.x), std::abs(d.y)});
  // Relative to the pitch, and to the coordinates, whose own rounding grows with their size: pitch
  // 10 with coordinates up to 1000 gives the larger of 1e-6 and 1e-9.
  const double least = std::max(1e-7 * pitch, 1e-12 * largest_coordinate);
  // The panels have separate colour scales, so equal colours in the two do not mean equal lengths;
  // each gets its own colour bar.
  const LengthMap after = length_map(in.panels[0].vectors, used, least);
  const LengthMap taken = length_map(in.panels[1].vectors, used, least);
  const std::vector<SPosition2D>& field = in.panels[0].vectors;

  // Arrows at every stride-th node; the typical largest (95th percentile)
  // drawn about half the shown pitch long (0.8 of it rounded down to 1, 2
  // or 5 times a power of ten: 0.4 to 0.8).
  const int per_side = std::min(kArrowsPerSide, static_cast<int>(kData / kArrowSpacing));
  // Rounded up so that no side gets more than per_side arrows: 100 nodes at 25 a side give a
  // stride of 4.
  const int stride = (std::max(rows, cols) + per_side - 1) / per_side;
  // Each arrow the mean residual of the stride x stride marks it stands
  // for (used marks only), drawn from the block's centre.
  struct Arrow {
    SPosition2D at;
    SPosition2D r;
  };
  std::vector<Arrow> arrows;
  std::vector<double> arrow_lengths;
  for (int i = 0; i < rows; i += stride)
    for (int j = 0; j < cols; j += stride) {
      double sx = 0.0, sy = 0.0;
      int count = 0;
      for (int a = i; a < std::min(rows, i + stride); ++a)
        for (int b = j; b < std::min(cols, j + stride); ++b) {
          const auto k = static_cast<std::size_t>(a) * static_cast<std::size_t>(cols) +
                         static_cast<std::size_t>(b);
          const double rx = field[k].x, ry = field[k].y;
          // Flagged and missing marks are left out, or a single wild one would turn the arrow of
          // its block.
          if (!used[k] || !std::isfinite(rx) || !std::isfinite(ry)) continue;
          sx += rx;
          sy += ry;
          ++count;
        }
      // A block without a used mark gets no arrow, which also avoids dividing by 0.
      if (count == 0) continue;
      const SPosition2D r{sx / count, sy / count};
      // Half the index span of the block after clipping at the edge: 1.5 for four rows, 0 for a
      // last block of one row.
      const double ci = 0.5 * (std::min(rows, i + stride) - 1 - i);
      const double cj = 0.5 * (std::min(cols, j + stride) - 1 - j);
      const SPosition2D at{origin.x + (j + cj) * col_step.x + (i + ci) * row_step.x,
                           origin.y + (j + cj) * col_step.y + (i + ci) * row_step.y};
      arrows.push_back({at, r});
      arrow_lengths.push_back(std::hypot(r.x, r.y));
    }
  // The floor keeps the arrow scale from magnifying mere rounding when the residuals are
  // practically 0.
  const double typical = std::max(quantile(arrow_lengths, 0.95), least);
  const double shown_pitch = pitch * stride;
  double k_arrow = 0.0;
  // With a shown pitch of 10 and a typical length of 0.003, 8 / 0.003 = 2667 is rounded down to
  // 2000, so the typical arrow is 6 units long. If the quotient overflows, k_arrow stays 0 and the
  // legend says there are no arrows.
  if (typical > 0.0 && std::isfinite(0.8 * shown_pitch / typical))
    k_arrow = nice_floor(0.8 * shown_pitch / typical);

  // The frame: the design's box, half a shown pitch around it.
  double lo_x = std::numeric_limits<double>::infinity(), hi_x = -lo_x, lo_y = lo_x, hi_y = -lo_x;
  // The four corners bound the lattice even when it is rotated; with one row or column some of
  // them coincide.
  for (const int i : {0, rows - 1})
    for (const int j : {0, cols - 1}) {
      const SPosition2D c = {origin.x + j * col_step.x + i * row_step.x,
                             origin.y + j * col_step.y + i * row_step.y};
      lo_x = std::min(lo_x, c.x);
      hi_x = std::max(hi_x, c.x);
      lo_y = std::min(lo_y, c.y);
      hi_y = std::max(hi_y, c.y);
    }
  // Room for the half cell by which the heat map reaches past the outer nodes and for arrows
  // starting near them: pitch 10 at stride 4 gives 30 units.
  const double pad = 0.75 * shown_pitch;
  Frame frame;
  frame.lo_x = lo_x - pad;
  frame.lo_y = lo_y - pad;
  frame.span_x = hi_x - lo_x + 2 * pad;
  frame.span_y = hi_y - lo_y + 2 * pad;
  // One scale for both axes, so that angles and shapes are true; the longer side fills kData.
  frame.s = kData / std::max(frame.span_x, frame.span_y);
  frame.width = std::max(kMinSide, frame.span_x * frame.s);
  frame.height = std::max(kMinSide, frame.span_y * frame.s);
  // Centres a narrow grid in the widened frame. With s = 1 and span_x = 10 the width becomes 160
  // and lo_x moves by 75. This needs the old spans, so it must come before they are recomputed.
  if (frame.span_x * frame.s < kMinSide) frame.lo_x -= (kMinSide / frame.s - frame.span_x) / 2;
  if (frame.span_y * frame.s < kMinSide) frame.lo_y -= (kMinSide / frame.s - frame.span_y) / 2;
  // Brings the spans back in line with the pixel sizes after widening; the ticks run over the
  // whole frame.
  frame.span_x = frame.width / frame.s;
  frame.span_y = frame.height / frame.s;
  if (!std::isfinite(frame.s) || !(frame.s > 0) || !std::isfinite(frame.lo_x + frame.span_x) ||
      !std::isfinite(frame.lo_y + frame.span_y)) {
    plot.error = "the design grid's coordinates pass the range of numbers";
    return plot;
  }

  const double panel_w = kLeft + frame.width + kRight;
  const double canvas_w = 2 * panel_w + kGap;
  const double canvas_h = kTitleBand + kPanelTitle + frame.height + kAxisBand + kLegend;
  Panel pa{kLeft, kTitleBand + kPanelTitle, &frame};
  Panel pb{panel_w + kGap + kLeft, kTitleBand + kPanelTitle, &frame};

  Svg svg;
  // The XML declaration may stand only at the very start of a document, so it is left out for a
  // picture embedded in another one.
  if (in.standalone) svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << canvas_w << "\" height=\""
      << canvas_h << "\" viewBox=\"0 0 " << canvas_w << " " << canvas_h << "\""
      << " font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"13\" role=\"img\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  // Characters that fit between margins of kLeft / 2 at 15 pixels and 0.6 of that a character: a
  // canvas 1348 wide gives (1348 - 78) / 9, or 141.
  const auto chars = static_cast<std::size_t>((canvas_w - 2 * kLeft / 2) / (15 * kCharWidth));
  svg << "<text x=\"" << kLeft / 2 << "\" y=\"26\" font-size=\"15\" font-weight=\"bold\">"
      << escape_xml(fitted_text(in.title, chars)) << "</text>\n";

  const auto place_image = [&](const Panel& p, const LengthMap& map) {
    int block = 1, iw = 0, ih = 0;
    const std::string png = heat_image(map, rows, cols, block, iw, ih);
    // Pixel (u, v) covers the nodes from column u block and row v block.
    const double s = frame.s;
    const double cu = block, rv = block;
    // Nodes lie at the centres of their cells, so the image's corner is half a cell before node
    // (0, 0) in both directions.
    const double ox = origin.x - 0.5 * col_step.x - 0.5 * row_step.x;
    const double oy = origin.y - 0.5 * col_step.y - 0.5 * row_step.y;
    // Converted to text here because a number streamed into Svg goes through the double overload.
    // The temporary strings live until the statement ends, which is long enough for the views.
    svg << "<image x=\"0\" y=\"0\" width=\"" << std::string_view(std::to_string(iw))
        << "\" height=\"" << std::string_view(std::to_string(ih))
        << "\" preserveAspectRatio=\"none\" style=\"image-rendering:pixelated\" "
           "transform=\"matrix(";
    // The matrix sends one image pixel to block column steps or block row steps on the canvas, so
    // the heat map follows a rotated or skewed lattice. The y terms are negated because SVG's y
    // points down.
    for (const double v : {s * col_step.x * cu, -s * col_step.y * cu, s * row_step.x * rv,
                           -s * row_step.y * rv, p.px(ox), p.py(oy)}) {
      // Written with 6 rather than the 1 that operator<< passes, because an error in a coefficient
      // is multiplied by the pixel index across the image.
      append_number(svg.out, v, 6);
      svg << " ";
    }
    // Turns the blank after the last number into the closing bracket.
    svg.out.back() = ')';
    svg << "\" href=\"data:image/png;base64," << base64(png) << "\"/>\n";
  };
  // Markers use the node's own design position, not the one rebuilt from the lattice steps. False
  // means that x and y are not to be drawn.
  const auto node_px = [&](const Panel& p, std::size_t k, double& x, double& y) {
    const SPosition2D d = design[k];
    x = p.px(d.x);
    y = p.py(d.y);
    return finite(d);
  };
  // Missing marks are crossed, unless there are more than kMaxMarkers: then
  // the heat maps' "no mark" colour shows them all (crossing some would
  // look like the rest were there).
  std::size_t missing = 0;
  for (const unsigned char m : in.missing) missing += m != 0;
  const bool crossed = missing <= kMaxMarkers;
  const auto draw_missing = [&](const Panel& p) {
    if (!crossed) return;
    svg << "<g stroke=\"" << kMissingColour << "\" stroke-width=\"1.6\">\n";
    for (std::size_t k = 0; k < n; ++k) {
      double x, y;
      if (in.missing[k] == 0 || !node_px(p, k, x, y)) continue;
      const double r = 4.0;
      svg << "<path d=\"M" << x - r << "," << y - r << " L" << x + r << "," << y + r << " M"
          << x - r << "," << y + r << " L" << x + r << "," << y - r << "\"/>\n";
    }
    svg << "</g>\n";
  };
  const std::vector<SGridMark>& flagged = in.flagged;
  const auto draw_flagged = [&](const Panel& p, bool labels) {
    svg << "<g fill=\"none\" stroke=\"" << kFlaggedColour << "\" stroke-width=\"2\">\n";
    // The cap bounds the size of the picture; the legend still states the full number.
    for (std::size_t m = 0; m < flagged.size() && m < kMaxMarkers; ++m) {
      const SGridMark& mark = flagged[m];
      const auto k = static_cast<std::size_t>(mark.row) * static_cast<std::size_t>(cols) +
                     static_cast<std::size_t>(mark.column);
      double x, y;
      // Keeps the lookup in design within its bounds; a mark whose index falls outside is passed
      // over.
      if (k >= n || !node_px(p, k, x, y)) continue;
      svg << "<circle cx=\"" << x << "\" cy=\"" << y << "\" r=\"6\"/>\n";
    }
    svg << "</g>\n";
    if (!labels) return;
    // The white stroke is painted beneath the letters and keeps them legible on any colour.
    svg << "<g font-size=\"10\" fill=\"#000\" stroke=\"#fff\" stroke-width=\"3\" "
           "paint-order=\"stroke\">\n";
    for (std::size_t m = 0; m < flagged.size() && m < kMaxLabels; ++m) {
      const SGridMark& mark = flagged[m];
      const auto k = static_cast<std::size_t>(mark.row) * static_cast<std::size_t>(cols) +
                     static_cast<std::size_t>(mark.column);
      double x, y;
      if (k >= n || !node_px(p, k, x, y)) continue;
      // Labels in the right 30 % of the panel go to the left of their ring, so that they do not
      // run into the colour bar.
      const bool right = x < p.left + frame.width * 0.7;
      svg << "<text x=\"" << (right ? x + 9 : x - 9) << "\" y=\"" << y - 7 << "\" text-anchor=\""
          << (right ? "start" : "end") << "\">" << label_figure(mark.residual.x) << ", "
          << label_figure(mark.residual.y) << "</text>\n";
    }
    svg << "</g>\n";
  };

  // (a) the residual after the linear terms.
  svg << "<text x=\"" << pa.left << "\" y=\"" << pa.top - 9
      << "\" font-size=\"13\" font-weight=\"bold\">" << escape_xml(in.panels[0].heading)
      << "</text>\n";
  // The heat map comes first, as the arrows, markers and axes must lie on top of it.
  place_image(pa, after);
  if (k_arrow > 0.0) {
    svg << "<g fill=\"" << kArrowColour << "\" stroke=\"" << kArrowEdge
        << "\" stroke-width=\"0.8\" stroke-linejoin=\"round\">\n";
    for (const Arrow& arrow : arrows) {
      {
        const double x0 = pa.px(arrow.at.x), y0 = pa.py(arrow.at.y);
        // From design units to pixels, enlarged by k_arrow; the y component is negated like the
        // positions.
        const double dx = arrow.r.x * k_arrow * frame.s;
        const double dy = -arrow.r.y * k_arrow * frame.s;
        const double len = std::hypot(dx, dy);
        // Arrows under a pixel would show as dots. The test also keeps the division by len below
        // away from 0 and NaN.
        if (!(len >= 1.0) || !std::isfinite(len)) continue;
        // An arrow as one outlined shape, white edged in black, so that it
        // shows over any colour: a shaft 2.4 px wide, a head at least 4 px
        // long (half the arrow when it is short).
        const double ux = dx / len, uy = dy / len;
        // An arrow 20 pixels long gets a head of 7, one of 6 pixels a head of 3, half its length.
        const double head = std::min(0.5 * len, std::max(4.0, 0.35 * len));
        // hw is half the width of the head, sw half that of the shaft, both measured along the
        // normal (nx, ny).
        const double hw = 0.5 * head + 1.0, sw = 1.2;
        const double bx = x0 + ux * (len - head), by = y0 + uy * (len - head);
        const double nx = -uy, ny = ux;
        // Runs from the tail up one side to the neck and barb, over the tip, and back down the
        // other side; "z" closes the outline.
        svg << "<path d=\"M" << x0 + nx * sw << "," << y0 + ny * sw << " L" << bx + nx * sw << ","
            << by + ny * sw << " L" << bx + nx * hw << "," << by + ny * hw << " L" << x0 + dx << ","
            << y0 + dy << " L" << bx - nx * hw << "," << by - ny * hw << " L" << bx - nx * sw << ","
            << by - ny * sw << " L" << x0 - nx * sw << "," << y0 - ny * sw << "z\"/>\n";
      }
    }
    svg << "</g>\n";
  }
  draw_missing(pa);
  draw_flagged(pa, true);
  draw_axes(svg, pa, unit);
  draw_colour_bar(svg, pa, after, unit, "length");

  // (b) what the fit took out.
  svg << "<text x=\"" << pb.left << "\" y=\"" << pb.top - 9
      << "\" font-size=\"13\" font-weight=\"bold\">" << escape_xml(in.panels[1].heading)
      << "</text>\n";
  place_image(pb, taken);
  draw_missing(pb);
  draw_flagged(pb, false);
  draw_axes(svg, pb, unit);
  draw_colour_bar(svg, pb, taken, unit, "length");

  // Legend: the arrows' scale bar, the markers, the decimation.
  const double ly = pa.top + frame.height + kAxisBand + 14;
  const std::string u = escape_xml(unit_shown(unit));
  svg << "<g font-size=\"12\" fill=\"#222\">\n";
  if (k_arrow > 0.0) {
    // The longest round length that is at most 60 pixels when drawn at the arrows' scale: at 200
    // pixels a unit 0.3 becomes 0.2, a bar of 40 pixels.
    const double bar = nice_floor(std::max(60.0 / (k_arrow * frame.s), 1e-300));
    const double bar_px = bar * k_arrow * frame.s;
    svg << "<path d=\"M" << pa.left << "," << ly << " h" << bar_px << " M" << pa.left << ","
        << ly - 5 << " v10 M" << pa.left + bar_px << "," << ly - 5
        << " v10\" stroke=\"#222\" stroke-width=\"2\"/>\n"
        << "<text x=\"" << pa.left + bar_px + 8 << "\" y=\"" << ly + 4 << "\">arrow of "
        << label_figure(bar) << " " << u << " (" << escape_xml(in.arrow_word) << "s \xC3\x97"
        << format_number(k_arrow) << ")</text>\n";
  } else {
    svg << "<text x=\"" << pa.left << "\" y=\"" << ly + 4 << "\">no arrows: every "
        << escape_xml(in.arrow_word) << " is 0</text>\n";
  }
  std::string marks = "ringed: " + plural(static_cast<long long>(flagged.size()), in.flagged_word);
  // The 30 in the text is written out and has to change together with kMaxLabels.
  if (!flagged.empty())
    marks += std::string(flagged.size() > kMaxLabels ? " (first 30 labelled" : " (labelled") +
             " with their residual)";
  const auto missing_count = static_cast<long long>(missing);
  marks += crossed ? "; crossed: " + plural(missing_count, in.missing_word)
                   : "; " + plural(missing_count, in.missing_word) + " in the no-mark colour";
  svg << "<text x=\"" << pa.left << "\" y=\"" << ly + 24 << "\">" << escape_xml(marks)
      << "</text>\n";
  std::string grid = grid_size_text(rows, cols) + " marks";
  if (stride > 1) grid += "; each arrow the mean of " + grid_size_text(stride, stride) + " marks";
  // This repeats heat_image's formula for the block size and must stay equal to it, or the legend
  // would misstate the averaging.
  if (rows > kImageSide || cols > kImageSide)
    grid +=
        ", each pixel of " + grid_size_text((std::max(rows, cols) + kImageSide - 1) / kImageSide,
                                            (std::max(rows, cols) + kImageSide - 1) / kImageSide);
  svg << "<text x=\"" << pa.left << "\" y=\"" << ly + 44 << "\">" << escape_xml(grid)
      << "</text>\n";
  // Lines are 20 pixels apart; the third ends 58 pixels into the legend band of 70, so a fourth
  // would fall off the canvas.
  for (std::size_t k = 0; k < in.notes.size() && k < 3; ++k)
    svg << "<text x=\"" << pb.left << "\" y=\"" << ly + 4 + 20 * static_cast<double>(k) << "\">"
        << escape_xml(in.notes[k]) << "</text>\n";
  svg << "</g>\n</svg>\n";
  plot.svg = std::move(svg.out);
  return plot;
}

}  // namespace

// Builds both fields from the fit: the marks minus the linear image of the design, and the marks
// minus the fitted grid. Sizes are checked first, because the loops below index the arrays without
// further tests.
FitPlot fit_plot_svg(const std::vector<SPosition2D>& design, const SGridFitResult& fit,
                     std::string_view title, std::string_view unit, bool standalone) {
  const std::size_t n = static_cast<std::size_t>(std::max(fit.rows, 0)) *
                        static_cast<std::size_t>(std::max(fit.columns, 0));
  if (fit.rows < 1 || fit.columns < 1 || design.size() != n || fit.mean.size() != n ||
      fit.fitted.size() != n || fit.missing.size() != n)
    return {"", "the fit holds no grid of the design's size"};
  FieldPlot in;
  in.design = &design;
  in.rows = fit.rows;
  in.cols = fit.columns;
  in.pitch = fit.pitch;
  // Marks used: present, not flagged.
  in.used.assign(n, 1);
  for (std::size_t k = 0; k < n; ++k) in.used[k] = fit.missing[k] == 0 && finite(fit.mean[k]);
  // Flagged marks are taken out of the scales and the arrow means but keep their vectors, so the
  // heat maps still show them. Positions outside the grid are ignored.
  for (const SGridMark& mark : fit.flagged)
    if (mark.row >= 0 && mark.row < fit.rows && mark.column >= 0 && mark.column < fit.columns)
      in.used[static_cast<std::size_t>(mark.row) * static_cast<std::size_t>(fit.columns) +
              static_cast<std::size_t>(mark.column)] = 0;
  in.missing = fit.missing;
  in.flagged = fit.flagged;
  const std::vector<SPosition2D> linear = linear_image(design, fit.linear);
  in.panels[0].heading = "(a) residual after the linear terms";
  in.panels[1].heading = "(b) marks minus the fitted grid";
  for (FieldPanel& panel : in.panels) panel.vectors.resize(n);
  double largest[2] = {0.0, 0.0};
  for (std::size_t k = 0; k < n; ++k) {
    const SPosition2D& mark = fit.mean[k];
    // A mark that is NaN gives a NaN vector, which the heat map shows in the no-mark colour.
    in.panels[0].vectors[k] = {mark.x - linear[k].x, mark.y - linear[k].y};
    in.panels[1].vectors[k] = {mark.x - fit.fitted[k].x, mark.y - fit.fitted[k].y};
    for (std::size_t m = 0; m < 2; ++m) {
      const double d = std::hypot(in.panels[m].vectors[k].x, in.panels[m].vectors[k].y);
      // The same choice of marks as for the colour scales, so the figures in the notes and the
      // colours describe one set.
      if (in.used[k] && std::isfinite(d)) largest[m] = std::max(largest[m], d);
    }
  }
  const std::string u = " " + unit_shown(unit);
  in.notes = {"largest " + label_figure(largest[1]) + u + ", RMS " +
                  label_figure(fit.fitResidualRms) + u + " (marks used)",
              "(a): largest " + label_figure(largest[0]) + u};
  in.title = std::string(title);
  in.unit = std::string(unit);
  in.standalone = standalone;
  return field_plot_svg(in);
}

// Draws the plate's errors as arrows over a heat map and the stage's errors as a heat map beside
// it. The pitch is the distance between the first two nodes of a row; with one column it is 0, and
// field_plot_svg then answers with its error about the grid's extent.
FitPlot selfcal_plot_svg(const std::vector<SPosition2D>& design, const SSelfCalResult& result,
                         std::string_view title, std::string_view unit, bool standalone) {
  const std::size_t n = static_cast<std::size_t>(std::max(result.rows, 0)) *
                        static_cast<std::size_t>(std::max(result.columns, 0));
  if (result.rows < 1 || result.columns < 1 || design.size() != n ||
      result.plateError.size() != n || result.stageError.size() != n)
    return {"", "the result holds no grid of the design's size"};
  FieldPlot in;
  in.design = &design;
  in.rows = result.rows;
  in.cols = result.columns;
  // A square lattice of one pitch (self-calibration takes no other).
  in.pitch =
      result.columns > 1 ? std::hypot(design[1].x - design[0].x, design[1].y - design[0].y) : 0.0;
  in.used.assign(n, 1);
  for (std::size_t k = 0; k < n; ++k)
    in.used[k] = finite(result.plateError[k]) && finite(result.stageError[k]);
  // No node is crossed here; one without a value appears in the no-mark colour alone.
  in.missing.assign(n, 0);
  in.panels[0].heading = "(a) the plate's errors";
  in.panels[1].heading = "(b) the stage's errors (placed view's nodes)";
  in.panels[0].vectors = result.plateError;
  in.panels[1].vectors = result.stageError;
  in.arrow_word = "plate error";
  const std::string u = " " + unit_shown(unit);
  in.notes = {"(a): largest " + label_figure(result.plateErrorMax) + u + ", RMS " +
                  label_figure(result.plateErrorRms) + u,
              "(b): the stage's own error, the plate's taken out"};
  in.title = std::string(title);
  in.unit = std::string(unit);
  in.standalone = standalone;
  return field_plot_svg(in);
}

}  // namespace motorcal::tool
