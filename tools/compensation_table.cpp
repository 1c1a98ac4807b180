/*
 * Plans a regular table of correction offsets, computes it, and measures how well interpolating in
 * it matches the calibrator. plan_table derives the area, step, origin and node counts from the
 * records and the request, and the resulting TableLayout drives everything after it. compute_table
 * walks the layout row by row and hands blocks of nodes and offsets to a consumer. TableVerifier
 * takes such blocks in the same order, rebuilds whole rows and compares points between the nodes
 * with the calibrator's own result. Planning and computing report failure by filling a TableError
 * and returning false.
 */
#include "compensation_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

namespace motorcal::table {
namespace {

// Without a precision, to_chars writes the shortest text that reads back as the same double, which
// fits easily in 64 characters. It adds no terminating zero, so the end comes from result.ptr.
std::string number_text(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string point_text(const SPosition2D& p) {
  return "(" + number_text(p.x) + ", " + number_text(p.y) + ")";
}

// Returns false in every case, so that callers can record the error and leave in one statement.
bool fail(TableError& error, TableStatus status, std::string message) {
  error.status = status;
  error.message = std::move(message);
  return false;
}

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// How far from an edge of the area rounding may carry a node: a billionth
// of the area's extent (a default step, the smallest pitch, may fall short
// of the nominal pitch by a unit in the last place of the coordinates, once
// per node), plus a few units in the last place of the coordinates (which
// dominate for small cells far from 0); never more than a quarter step, so
// that only the node nearest an edge can be moved onto it.
double edge_tolerance(double low, double high, double step) {
  // For an area from 0 to 100 with a step of 10 this is about 1e-7, far below the cap of 2.5.
  const double rounding = 1e-9 * (high - low) + 16 * std::numeric_limits<double>::epsilon() *
                                                    std::max(std::abs(low), std::abs(high));
  return std::min(rounding, step / 4);
}

// plan_table fills this by position, so changing the order of the fields changes their meaning
// there.
struct Axis {
  const char* name;  // "x" or "y"
  double low;
  double high;
  double step;
  double origin;
  double tolerance;
  // Empty means as many nodes as fit between the origin and the high edge.
  std::optional<long long> count;
};

// Resolves and checks the count along one axis.
bool plan_axis(const Axis& axis, long long& count, TableError& error) {
  const double tolerance = axis.tolerance;
  const std::string name(axis.name);
  if (axis.origin < axis.low - tolerance || axis.origin > axis.high + tolerance)
    return fail(error, TableStatus::origin_outside,
                "the origin's " + name + " = " + number_text(axis.origin) +
                    " lies outside the calibrated area, which spans " + name + " = " +
                    number_text(axis.low) + " to " + number_text(axis.high));
  // The origin may lie past the high edge by up to the tolerance. Clamping the negative span to 0
  // still leaves room for one node.
  const double span = std::max(axis.high - axis.origin, 0.0);
  if (!axis.count) {
    // With origin 0, high edge 10 and step 3, three intervals fit, giving four nodes at 0, 3, 6
    // and 9.
    const double intervals = std::floor((span + tolerance) / axis.step);
    // Written as a negation so that a NaN is refused too. It must precede the conversion to long
    // long, which is undefined for a value out of range.
    if (!(intervals < static_cast<double>(kMaxCount)))
      return fail(error, TableStatus::too_many_nodes,
                  "a step of " + number_text(axis.step) + " along " + name + " gives more than " +
                      std::to_string(kMaxCount) + " nodes; give a larger --step");
    count = static_cast<long long>(intervals) + 1;
    // The quotient may round up by one; the check below must hold.
    if (count > 1 &&
        axis.origin + static_cast<double>(count - 1) * axis.step > axis.high + tolerance)
      --count;
    return true;
  }
  count = *axis.count;
  if (count < 1)
    return fail(error, TableStatus::bad_count,
                "the count along " + name + " must be at least 1, not " + std::to_string(count));
  if (count > kMaxCount)
    return fail(error, TableStatus::too_many_nodes,
                "the count along " + name + " is above the limit of " + std::to_string(kMaxCount));
  // Multiplies count - 1, not count, because n nodes span n - 1 steps. Five nodes from 0 with step
  // 3 reach 12; with the edge at 10 this is refused and the message says at most 4 fit.
  const double last = axis.origin + static_cast<double>(count - 1) * axis.step;
  if (last > axis.high + tolerance) {
    const double intervals = std::floor((span + tolerance) / axis.step);
    return fail(error, TableStatus::past_area,
                std::to_string(count) + " nodes along " + name + " reach " + name + " = " +
                    number_text(last) + ", past the calibrated area's edge at " + name + " = " +
                    number_text(axis.high) + " (at most " +
                    std::to_string(static_cast<long long>(intervals) + 1) + " fit)");
  }
  return true;
}

// Only cells with all four corners supply a pitch; any cell with a non-empty region still widens
// the area.
bool complete(const SCalibrateResult& r) { return r.region.size() == 4; }

}  // namespace

namespace {

// Moves a value within tolerance of an edge exactly onto it: with edge 10 and tolerance 1e-8,
// 9.999999999 becomes 10. Otherwise rounding could put a border node just outside the area.
double snap(double v, double low, double high, double tolerance) {
  if (std::abs(v - low) <= tolerance) return low;
  if (std::abs(v - high) <= tolerance) return high;
  return v;
}

}  // namespace

// Each coordinate is computed from its index rather than by adding steps up, so rounding does not
// build up along a row and a node has the same position whichever block it falls in.
SPosition2D TableLayout::node(long long i, long long j) const {
  return {
      snap(origin.x + static_cast<double>(i) * step.x, area_low.x, area_high.x, edge_tolerance.x),
      snap(origin.y + static_cast<double>(j) * step.y, area_low.y, area_high.y, edge_tolerance.y)};
}

// Works on a local plan and assigns layout only at the end, so a failed call leaves the caller's
// layout unchanged. error is cleared at the start.
bool plan_table(const std::vector<SCalibrateResult>& records, const TableRequest& request,
                TableLayout& layout, TableError& error) {
  error = {};
  TableLayout plan;
  plan.direction = request.direction;
  plan.scale = request.scale;
  // Zero must be refused because TableVerifier divides the offsets by the scale again.
  if (!std::isfinite(request.scale) || request.scale == 0.0)
    return fail(
        error, TableStatus::bad_scale,
        "the scale must be a finite number other than 0, not " + number_text(request.scale));

  bool any = false;
  // Infinity stands for no pitch seen yet; it survives when no usable edge turns up and is tested
  // before the step is taken from it.
  double pitch_x = std::numeric_limits<double>::infinity();
  double pitch_y = std::numeric_limits<double>::infinity();
  const auto take_pitch = [](double& pitch, double a, double b) {
    const double d = std::abs(b - a);
    // Zero and non-finite lengths are skipped, so a degenerate cell cannot produce a step of 0.
    if (positive_finite(d)) pitch = std::min(pitch, d);
  };
  for (const SCalibrateResult& r : records) {
    // A failed cell has an empty region, and its start and end positions must not stretch the
    // area.
    if (r.region.empty()) continue;
    if (!any) {
      plan.area_low = r.startPos;
      plan.area_high = r.endPos;
      any = true;
    } else {
      // The area is the box around all calibrated cells, so it may contain gaps left by failed
      // ones. A node in such a gap passes planning and is refused later by compute_table.
      plan.area_low = {std::min(plan.area_low.x, r.startPos.x),
                       std::min(plan.area_low.y, r.startPos.y)};
      plan.area_high = {std::max(plan.area_high.x, r.endPos.x),
                        std::max(plan.area_high.y, r.endPos.y)};
    }
    if (complete(r)) {
      // Corners in grid order: (i, j), (i, j+1), (i+1, j), (i+1, j+1).
      take_pitch(pitch_x, r.region[0].x, r.region[1].x);
      take_pitch(pitch_x, r.region[2].x, r.region[3].x);
      take_pitch(pitch_y, r.region[0].y, r.region[2].y);
      take_pitch(pitch_y, r.region[1].y, r.region[3].y);
    }
  }
  if (!any || !std::isfinite(plan.area_low.x) || !std::isfinite(plan.area_low.y) ||
      !std::isfinite(plan.area_high.x) || !std::isfinite(plan.area_high.y))
    return fail(error, TableStatus::no_cells,
                any ? "the calibrated area is not finite" : "the records hold no calibrated cell");

  if (request.step) {
    plan.step = *request.step;
    if (!positive_finite(plan.step.x) || !positive_finite(plan.step.y))
      return fail(error, TableStatus::bad_step,
                  "the step must be a positive number, not " + point_text(plan.step));
  } else {
    if (!std::isfinite(pitch_x) || !std::isfinite(pitch_y))
      return fail(error, TableStatus::no_pitch,
                  "the records hold no complete cell to take the step from; give a step");
    // The smallest pitch along each axis wins: cells 2 and 3 wide give a step of 2.
    plan.step = {pitch_x, pitch_y};
  }

  // Needs the final step for its cap, so it comes after the step is settled. plan_axis and node()
  // share these values; a node accepted slightly past an edge is therefore also moved onto it.
  plan.edge_tolerance = {edge_tolerance(plan.area_low.x, plan.area_high.x, plan.step.x),
                         edge_tolerance(plan.area_low.y, plan.area_high.y, plan.step.y)};
  plan.origin = request.origin.value_or(plan.area_low);
  if (!std::isfinite(plan.origin.x) || !std::isfinite(plan.origin.y))
    return fail(error, TableStatus::bad_origin,
                "the origin must be finite, not " + point_text(plan.origin));

  if (!plan_axis({"x", plan.area_low.x, plan.area_high.x, plan.step.x, plan.origin.x,
                  plan.edge_tolerance.x, request.count_x},
                 plan.count_x, error) ||
      !plan_axis({"y", plan.area_low.y, plan.area_high.y, plan.step.y, plan.origin.y,
                  plan.edge_tolerance.y, request.count_y},
                 plan.count_y, error))
    return false;
  // Dividing avoids forming a product that could overflow, and count_y is at least 1 after
  // plan_axis. With a limit of 100 and 30 rows, 100 / 30 is 3, so 3 columns pass and 4 are
  // refused.
  if (plan.count_x > kMaxNodes / plan.count_y)
    return fail(error, TableStatus::too_many_nodes,
                std::to_string(plan.count_x) + " x " + std::to_string(plan.count_y) +
                    " nodes are above the limit of " + std::to_string(kMaxNodes));
  layout = plan;
  return true;
}

// Blocks do not cross rows: if a block held 100 nodes, a row of 250 would come as blocks of 100,
// 100 and 50. The buffers are reused, so a consumer must copy what it wants to keep after its
// call. A later failure does not undo blocks already consumed.
bool compute_table(CMotorCalibrator& calibrator, const TableLayout& layout,
                   const BlockConsumer& consume, TableError& error) {
  error = {};
  const std::size_t size =
      static_cast<std::size_t>(std::min<long long>(layout.count_x, kBlockNodes));
  std::vector<SPosition2D> nodes(size);
  std::vector<SPosition2D> corrected(size);
  std::vector<SPosition2D> offsets(size);
  // A plain bool array, because std::vector<bool> packs its bits and cannot be viewed as a span of
  // bool.
  const auto found = std::make_unique<bool[]>(size);
  const bool forward = layout.direction == Direction::forward;

  for (long long j = 0; j < layout.count_y; ++j) {
    for (long long i0 = 0; i0 < layout.count_x; i0 += static_cast<long long>(size)) {
      const auto n =
          static_cast<std::size_t>(std::min<long long>(layout.count_x - i0, kBlockNodes));
      for (std::size_t k = 0; k < n; ++k) {
        nodes[k] = layout.node(i0 + static_cast<long long>(k), j);
        // The calibrator overwrites the positions it is given, so the uncorrected nodes are kept
        // apart for the subtraction.
        corrected[k] = nodes[k];
      }
      const std::span<SPosition2D> points(corrected.data(), n);
      const std::span<bool> flags(found.get(), n);
      if (forward)
        calibrator.FCalibratePositions(points, flags);
      else
        calibrator.BCalibratePositions(points, flags);
      for (std::size_t k = 0; k < n; ++k) {
        // A lambda, so that the text is built only when a node fails.
        const auto where = [&] {
          return "node " + point_text(nodes[k]) + " (column " +
                 std::to_string(i0 + static_cast<long long>(k)) + ", row " + std::to_string(j) +
                 ")";
        };
        if (!flags[k])
          return fail(error, TableStatus::node_outside, where() + " lies in no calibrated cell");
        // The offset is the movement times the scale: a node at 10 corrected to 10.2 with scale
        // 1000 gives about 200.
        offsets[k] = {(corrected[k].x - nodes[k].x) * layout.scale,
                      (corrected[k].y - nodes[k].y) * layout.scale};
        // Tested after scaling, so an overflow caused by a large scale is caught as well.
        if (!std::isfinite(offsets[k].x) || !std::isfinite(offsets[k].y))
          return fail(error, TableStatus::not_finite,
                      "the correction at " + where() + " is not finite");
      }
      const TableBlock block{
          j * layout.count_x + i0, j, i0, {nodes.data(), n}, {offsets.data(), n}};
      // A consumer that returns false ends the run with status stopped and an empty message.
      if (!consume(block)) return fail(error, TableStatus::stopped, {});
    }
  }
  return true;
}

// Gives the value a reader of the written table would get: 0.12345 with 2 decimals becomes 0.12.
// Negative decimals mean no rounding.
double written_offset(double value, int decimals) {
  if (decimals < 0 || !std::isfinite(value)) return value;
  char buffer[512];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // The largest doubles take 309 digits before the point, so a very large number of decimals may
  // not fit the buffer; the value is then used unrounded.
  if (written.ec != std::errc()) return value;
  double read = value;
  std::from_chars(buffer, written.ptr, read);
  return read;
}

// found_ holds kBlockNodes flags, which is enough because add in check_row runs a check as soon as
// that many points are waiting.
TableVerifier::TableVerifier(CMotorCalibrator& calibrator, const TableLayout& layout, int decimals)
    : calibrator_(calibrator),
      layout_(layout),
      decimals_(decimals),
      found_(std::make_unique<bool[]>(kBlockNodes)) {}

// Blocks must arrive as compute_table sends them, left to right and row after row. Column 0 starts
// a new row; a skipped or repeated block would upset the node count that marks the row's end.
void TableVerifier::add(const TableBlock& block) {
  if (block.column == 0) {
    current_.clear();
    current_nodes_.clear();
  }
  for (std::size_t k = 0; k < block.nodes.size(); ++k) {
    // Rounding happens on the scaled value, as written, and the division then returns to position
    // units. With scale 1000 and 2 decimals, 123.456 becomes 123.46 and then 0.12346, so the
    // rounding error is part of what is measured.
    current_.push_back({written_offset(block.offsets[k].x, decimals_) / layout_.scale,
                        written_offset(block.offsets[k].y, decimals_) / layout_.scale});
    current_nodes_.push_back(block.nodes[k]);
  }
  if (static_cast<long long>(current_.size()) == layout_.count_x) {
    check_row(block.row);
    // Swapping makes this row the previous one without copying. The old row left in current_ is
    // cleared when the next block at column 0 arrives.
    std::swap(previous_, current_);
    std::swap(previous_nodes_, current_nodes_);
  }
}

// The check points that a complete row adds: the middles of its edges along
// x, and, above the first row, the middles of the edges along y down to the
// previous row and the centres of the cells between the two.
void TableVerifier::check_row(long long row) {
  // Used for positions and offsets alike: halfway between two nodes, linear interpolation is the
  // mean of their offsets, and the mean of four corners is the bilinear value at a cell's centre.
  const auto mid = [](const SPosition2D& a, const SPosition2D& b) {
    return SPosition2D{(a.x + b.x) / 2, (a.y + b.y) / 2};
  };
  const auto add = [&](const SPosition2D& p, const SPosition2D& offset) {
    points_.push_back(p);
    interpolated_.push_back(offset);
    if (points_.size() >= kBlockNodes) check_points();
  };
  // With 3 nodes per row, the first row adds 2 points and each later one adds 2 + 3 + 2 = 7. A
  // single column adds nothing in the first row and one point per later row.
  const std::size_t n = current_.size();
  for (std::size_t i = 0; i + 1 < n; ++i)
    add(mid(current_nodes_[i], current_nodes_[i + 1]), mid(current_[i], current_[i + 1]));
  if (row > 0) {
    for (std::size_t i = 0; i < n; ++i)
      add(mid(previous_nodes_[i], current_nodes_[i]), mid(previous_[i], current_[i]));
    for (std::size_t i = 0; i + 1 < n; ++i)
      add(mid(mid(previous_nodes_[i], previous_nodes_[i + 1]),
              mid(current_nodes_[i], current_nodes_[i + 1])),
          mid(mid(previous_[i], previous_[i + 1]), mid(current_[i], current_[i + 1])));
  }
  // Checks what is left of the last batch, so the result is up to date after each row and no
  // closing call is needed.
  check_points();
}

void TableVerifier::check_points() {
  const std::size_t n = points_.size();
  if (n == 0) return;
  // The calibrator corrects in place, so it gets a copy; points_ is still needed to work out the
  // true offset.
  corrected_ = points_;
  const std::span<bool> found(found_.get(), n);
  if (layout_.direction == Direction::forward)
    calibrator_.FCalibratePositions(corrected_, found);
  else
    calibrator_.BCalibratePositions(corrected_, found);
  for (std::size_t k = 0; k < n; ++k) {
    // The interpolated offset minus the calibrator's own offset at the same point, both unscaled.
    const double dx = interpolated_[k].x - (corrected_[k].x - points_[k].x);
    const double dy = interpolated_[k].y - (corrected_[k].y - points_[k].y);
    const double d = std::hypot(dx, dy);
    // Points in no calibrated cell, or with a result that is not finite, are only counted, so they
    // cannot distort the largest deviation.
    if (!found[k] || !std::isfinite(d)) {
      ++result_.outside;
      continue;
    }
    // The first valid point is taken even when its deviation is 0, so that where names a real
    // point as soon as points is above 0.
    if (result_.points++ == 0 || d > result_.largest) {
      result_.largest = d;
      result_.where = points_[k];
    }
  }
  // Both lists are emptied together, since entry k of one belongs to entry k of the other.
  points_.clear();
  interpolated_.clear();
}

}  // namespace motorcal::table
