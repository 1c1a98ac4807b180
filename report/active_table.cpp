/*
 * Turns the text of a compensation table into an ActiveTable and applies that table to measured
 * marks. parse_active_table splits the text into lines, picks the csv or the matrix reader by the
 * first two characters, then makes the checks both formats share: a usable scale, finite offsets,
 * a finite origin. Both readers fill the same row-major offsets with x fastest, which is the order
 * Offset indexes them in. Offset checks nothing itself and relies on a table that passed parsing;
 * a table left by a failed parse may be half filled. Reasons for refusal travel through the error
 * string while the functions return false.
 */
#include "active_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace motorcal::tool {
namespace {

// The lines of text without their line ends (LF or CR LF).
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, so its characters must outlive the result. Blank lines at the end
  // are dropped, which lets parse_matrix compare exact line counts; blank lines inside stay, since
  // one separates dx from dy.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // The last line may lack a line end; substr took the rest of the text and nothing is left to
    // remove.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Numbers separated by sep (and blanks around them); false when a field is
// not a whole number.
bool numbers_of(std::string_view line, char sep, std::vector<double>& out) {
  out.clear();
  std::size_t k = 0;
  for (;;) {
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
    // With a comma, running out here means an empty field, so "1,2," fails. With a blank as
    // separator it is an empty or all-blank line, which gives zero numbers and true; callers
    // compare the count.
    if (k == line.size()) return sep == ' ';
    double v = 0.0;
    const char* begin = line.data() + k;
    const char* end = line.data() + line.size();
    // from_chars accepts a minus but no leading plus, so the plus is skipped first.
    if (*begin == '+') ++begin;
    const auto r = std::from_chars(begin, end, v);
    // Out-of-range numbers fail here too. "inf" and "nan" do parse, which is why
    // parse_active_table tests for finite values later.
    if (r.ec != std::errc()) return false;
    out.push_back(v);
    k = static_cast<std::size_t>(r.ptr - line.data());
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
    if (k == line.size()) return true;
    // For a blank separator the blanks are already skipped, so k stands on the next number and
    // must not move.
    if (line[k] == sep)
      ++k;
    else if (sep != ' ')
      return false;
  }
}

// Returns false so that a caller can set the reason and leave in one statement.
bool fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

// A number as the shortest text that reads back as it.
std::string number_text(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return {buffer, result.ptr};
}

// n is the zero-based index into lines; the text counts from one.
std::string line_text(std::size_t n) { return "line " + std::to_string(n + 1); }

// The csv names no counts or steps, so they are derived from the node list and then checked
// against the nodes themselves.
bool parse_csv(const std::vector<std::string_view>& lines, ActiveTable& t, std::string& error) {
  if (lines.front() != "x,y,dx,dy")
    return fail(error, lines.front() == "x,y,dx" || lines.front() == "x,y,dy"
                           ? "holds one axis's offsets (table --axis); the table with both "
                             "axes is needed"
                           : "is no table: its first line is not \"x,y,dx,dy\"");
  std::vector<SPosition2D> nodes;
  std::vector<double> v;
  for (std::size_t n = 1; n < lines.size(); ++n) {
    if (!numbers_of(lines[n], ',', v) || v.size() != 4)
      return fail(error, line_text(n) + ": not four numbers \"x,y,dx,dy\"");
    nodes.push_back({v[0], v[1]});
    t.offsets.push_back({v[2], v[3]});
  }
  if (nodes.empty()) return fail(error, "holds no node");
  // The first row is the run of nodes whose y equals the first one's exactly. Six nodes with y =
  // 0, 0, 0, 5, 5, 5 give nx = 3 and countY = 2.
  long long nx = 1;
  while (nx < static_cast<long long>(nodes.size()) &&
         nodes[static_cast<std::size_t>(nx)].y == nodes.front().y)
    ++nx;
  const auto total = static_cast<long long>(nodes.size());
  if (total % nx != 0)
    return fail(error, "holds no whole rows of " + std::to_string(nx) + " nodes");
  t.countX = nx;
  t.countY = total / nx;
  t.origin = nodes.front();
  // An axis of one node has no neighbour to measure from; 1 passes the check below, and locate
  // does not use the step there.
  t.step = {nx > 1 ? nodes[1].x - nodes[0].x : 1.0,
            t.countY > 1 ? nodes[static_cast<std::size_t>(nx)].y - nodes[0].y : 1.0};
  // Written as a negation so that a NaN step is refused as well.
  if (!(t.step.x > 0) || !(t.step.y > 0)) return fail(error, "has nodes that do not increase");
  for (long long j = 0; j < t.countY; ++j)
    for (long long i = 0; i < nx; ++i) {
      const SPosition2D& p = nodes[static_cast<std::size_t>(j * nx + i)];
      const double ex = t.origin.x + static_cast<double>(i) * t.step.x - p.x;
      const double ey = t.origin.y + static_cast<double>(j) * t.step.y - p.y;
      // The second term allows for rounding in large coordinates: at x = 1000 with step 10 the
      // tolerance is 1e-8 plus about 9e-13. The negated comparison refuses NaN, which an infinite
      // step yields at index 0. The + 1 in the message skips the heading line.
      if (!(std::abs(ex) <=
            1e-9 * t.step.x + 4 * std::numeric_limits<double>::epsilon() * std::abs(p.x)) ||
          !(std::abs(ey) <=
            1e-9 * t.step.y + 4 * std::numeric_limits<double>::epsilon() * std::abs(p.y)))
        return fail(error, line_text(static_cast<std::size_t>(j * nx + i) + 1) +
                               ": the node is not on the table's equidistant lattice");
    }
  return true;
}

bool header(std::string_view line, std::string_view name, std::size_t count,
            std::vector<double>& v) {
  // substr shortens to what the line holds, so a line shorter than the name compares unequal
  // instead of failing.
  if (line.substr(0, name.size() + 1) != std::string(name) + " ") return false;
  return numbers_of(line.substr(name.size() + 1), ' ', v) && v.size() == count;
}

bool parse_matrix(const std::vector<std::string_view>& lines, double& file_scale, ActiveTable& t,
                  std::string& error) {
  std::vector<double> v;
  if (lines.size() < 4 || !header(lines[0], "origin", 2, v))
    return fail(error, "is no table: it starts with neither \"x,y,dx,dy\" nor \"origin X Y\"");
  t.origin = {v[0], v[1]};
  if (!header(lines[1], "step", 2, v)) return fail(error, "line 2: not \"step SX SY\"");
  t.step = {v[0], v[1]};
  if (!header(lines[2], "count", 2, v)) return fail(error, "line 3: not \"count NX NY\"");
  // The bound on the product keeps the conversions to long long and nx * ny in range; NaN fails
  // the comparisons.
  if (!(v[0] >= 1 && v[1] >= 1 && v[0] == std::floor(v[0]) && v[1] == std::floor(v[1]) &&
        v[0] * v[1] <= 1e12))
    return fail(error, "line 3: counts that are not whole numbers >= 1");
  t.countX = static_cast<long long>(v[0]);
  t.countY = static_cast<long long>(v[1]);
  if (!header(lines[3], "scale", 1, v)) return fail(error, "line 4: not \"scale K\"");
  file_scale = v[0];
  if (!(t.step.x > 0) || !(t.step.y > 0) || !std::isfinite(t.step.x) || !std::isfinite(t.step.y))
    return fail(error, "line 2: steps that are not positive");
  const auto ny = static_cast<std::size_t>(t.countY);
  const auto nx = static_cast<std::size_t>(t.countX);
  // With ny = 2 a one-axis file has 4 + 2 = 6 lines, a full one 4 + 2 + 1 + 2 = 9, the blank line
  // being index 6.
  if (lines.size() == 4 + ny)
    return fail(error,
                "holds one axis's offsets (table --axis); the table with both axes is needed");
  if (lines.size() != 5 + 2 * ny || !lines[4 + ny].empty())
    return fail(error, "holds " + std::to_string(lines.size() - 4) + " lines of values where " +
                           std::to_string(ny) + " rows of dx, a blank line and " +
                           std::to_string(ny) + " rows of dy belong");
  // Every row is read before the offsets are kept, so that a count the
  // rows do not hold allocates nothing.
  for (int axis = 0; axis < 2; ++axis)
    for (std::size_t j = 0; j < ny; ++j) {
      const std::size_t n = 4 + j + (axis == 0 ? 0 : ny + 1);
      // nx numbers need at least 2 nx - 1 characters, so a row too short for its count is refused
      // before it is parsed.
      if (lines[n].size() + 1 < 2 * nx || !numbers_of(lines[n], ' ', v) || v.size() != nx)
        return fail(error, line_text(n) + ": not " + std::to_string(nx) + " numbers");
    }
  t.offsets.assign(nx * ny, {});
  for (int axis = 0; axis < 2; ++axis)
    for (std::size_t j = 0; j < ny; ++j) {
      // The result needs no test: the pass above accepted these same lines.
      numbers_of(lines[4 + j + (axis == 0 ? 0 : ny + 1)], ' ', v);
      for (std::size_t i = 0; i < nx; ++i)
        (axis == 0 ? t.offsets[j * nx + i].x : t.offsets[j * nx + i].y) = v[i];
    }
  return true;
}

// Position along one axis of the nodes: the cell index and the fraction
// within it, edge values held (clamped into the nodes).
void locate(double p, double origin, double step, long long count, long long& i, double& t) {
  // One node makes no cell; its value holds along the whole axis.
  if (count < 2) {
    i = 0;
    t = 0.0;
    return;
  }
  // Clamping comes before the cast so that the index stays in range. p must not be NaN, which
  // clamp passes through; compose_marks skips such marks.
  const double f = std::clamp((p - origin) / step, 0.0, static_cast<double>(count - 1));
  // The last node belongs to the cell before it: with count = 5, f = 4 gives i = 3 and t = 1, so i
  // + 1 is still a node.
  i = std::min(static_cast<long long>(f), count - 2);
  t = f - static_cast<double>(i);
}

}  // namespace

SPosition2D ActiveTable::Offset(const SPosition2D& p) const {
  long long i = 0, j = 0;
  double tx = 0.0, ty = 0.0;
  locate(p.x * nodeScale, origin.x, step.x, countX, i, tx);
  locate(p.y * nodeScale, origin.y, step.y, countY, j, ty);
  // On an axis of one node both corners are the same node.
  const long long i1 = countX > 1 ? i + 1 : i;
  const long long j1 = countY > 1 ? j + 1 : j;
  const auto at = [&](long long a, long long b) {
    return offsets[static_cast<std::size_t>(b * countX + a)];
  };
  const SPosition2D v00 = at(i, j), v10 = at(i1, j), v01 = at(i, j1), v11 = at(i1, j1);
  // The weights sum to 1: tx = 0.25 and ty = 0.5 give 0.375, 0.125, 0.375 and 0.125.
  const double w00 = (1 - tx) * (1 - ty), w10 = tx * (1 - ty), w01 = (1 - tx) * ty, w11 = tx * ty;
  return {(((w00 * v00.x + w10 * v10.x) + w01 * v01.x) + w11 * v11.x) / scale,
          (((w00 * v00.y + w10 * v10.y) + w01 * v01.y) + w11 * v11.y) / scale};
}

bool parse_active_table(std::string_view text, double scale, double node_scale, ActiveTable& table,
                        std::string& error) {
  // Clears what an earlier call left, since parse_csv appends to offsets.
  table = {};
  // A UTF-8 byte order mark would otherwise hide the first word.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.empty()) return fail(error, "is empty");
  bool ok = false;
  // Two characters suffice, so the one-axis headings also reach parse_csv and get its more exact
  // message.
  if (lines.front().substr(0, 2) == "x,") {
    ok = parse_csv(lines, table, error);
    table.scale = std::isnan(scale) ? 1.0 : scale;
  } else {
    double file_scale = 1.0;
    ok = parse_matrix(lines, file_scale, table, error);
    if (ok && !std::isnan(scale) && scale != file_scale)
      return fail(error,
                  "was written with scale " + number_text(file_scale) + ", not the --scale given");
    table.scale = file_scale;
  }
  if (!ok) return false;
  table.nodeScale = node_scale;
  // Offset divides by the scale.
  if (!(std::isfinite(table.scale) && table.scale != 0.0))
    return fail(error, "has a scale that is 0 or not finite");
  for (const SPosition2D& v : table.offsets)
    if (!std::isfinite(v.x) || !std::isfinite(v.y))
      return fail(error, "holds an offset that is not finite");
  if (!std::isfinite(table.origin.x) || !std::isfinite(table.origin.y))
    return fail(error, "has an origin that is not finite");
  return true;
}

void compose_marks(const ActiveTable& table, std::vector<SPosition2D>& marks,
                   const std::vector<SPosition2D>& design) {
  for (std::size_t k = 0; k < marks.size(); ++k) {
    SPosition2D& m = marks[k];
    if (!std::isfinite(m.x) || !std::isfinite(m.y)) continue;
    // A placeholder is skipped because adding an offset would make it look like a real reading.
    // Marks past the end of design cannot be told apart this way and are composed.
    if (m.x == 0.0 && m.y == 0.0 && k < design.size() &&
        !(design[k].x == 0.0 && design[k].y == 0.0))
      continue;
    const SPosition2D d = table.Offset(m);
    m = {m.x + d.x, m.y + d.y};
  }
}

}  // namespace motorcal::tool
