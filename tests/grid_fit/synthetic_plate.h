// Synthetic grid plates measured on a stage of known error: the truth the
// grid-fit tests judge against.
#pragma once

#include <motorcal/motorcal.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace motorcal::test {

using Points = std::vector<SPosition2D>;

/// The stage: where the motors find a design point. Lengths in um.
struct Stage {
  double scale_x_ppm = 15.0;
  double scale_y_ppm = -8.0;
  double squareness_urad = 20.0;  ///< the motor y axis leans towards +x
  double rotation_urad = 0.0;     ///< the whole plate turned (mounting)
  SPosition2D offset{0.0, 0.0};   ///< the plate moved (mounting)
  double bow_um = 3.0;            ///< quadratic bow of x along y and of y along x, at the edges
  double periodic_um = 0.0;       ///< lead-screw error of x along x
  double period = 40000.0;        ///< its period, um
  double extent = 300000.0;       ///< plate size, for the bow's shape

  /// The plate is placed first (rotation, then offset); the stage's errors
  /// act on where the mark then lies, in the stage's own frame.
  SPosition2D motor(const SPosition2D& design) const {
    const double c = std::cos(rotation_urad * 1e-6);
    const double s = std::sin(rotation_urad * 1e-6);
    const SPosition2D d{offset.x + c * design.x - s * design.y,
                        offset.y + s * design.x + c * design.y};
    const double u = d.x / extent - 0.5;
    const double v = d.y / extent - 0.5;
    const double x = d.x * (1.0 + scale_x_ppm * 1e-6) + d.y * squareness_urad * 1e-6 +
                     4.0 * bow_um * v * v + 1.5 * bow_um * u * u * u +
                     periodic_um * std::sin(2.0 * std::numbers::pi * d.x / period);
    const double y = d.y * (1.0 + scale_y_ppm * 1e-6) + 4.0 * bow_um * u * u - bow_um * u * v;
    return {x, y};
  }
};

struct Plate {
  int rows = 31;
  int columns = 31;
  double pitch = 10000.0;  ///< um
  std::vector<double> row_y, column_x;
  Points design;  ///< row-major, rectilinear from (0, 0)
  Points truth;   ///< where the stage puts each mark
};

inline Plate make_plate(const Stage& stage, int rows, int columns, double pitch) {
  Plate plate;
  plate.rows = rows;
  plate.columns = columns;
  plate.pitch = pitch;
  for (int i = 0; i < rows; ++i) plate.row_y.push_back(i * pitch);
  for (int j = 0; j < columns; ++j) plate.column_x.push_back(j * pitch);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) {
      const SPosition2D d{j * pitch, i * pitch};
      plate.design.push_back(d);
      plate.truth.push_back(stage.motor(d));
    }
  return plate;
}

/// One measurement of the plate: the truth plus Gaussian noise of sigma um
/// in each coordinate.
inline Points measure(const Plate& plate, double sigma, std::mt19937_64& rng) {
  std::normal_distribution<double> noise(0.0, sigma);
  Points motor = plate.truth;
  if (sigma > 0.0)
    for (SPosition2D& p : motor) {
      p.x += noise(rng);
      p.y += noise(rng);
    }
  return motor;
}

/// Correction error of a calibration from design / motor against the stage:
/// design points inside the plate, taken to where the stage puts them and
/// corrected forward, compared with where they should be.
struct Errors {
  double rms = 0.0;
  double max = 0.0;
  int failed_cells = 0;
  int outside = 0;  ///< check points that no cell corrected
};

/// Check points: per cell, its centre and `per_cell` more at fixed random
/// places; near = only those within `radius` um of `centre` (radius 0: all).
inline Errors correction_errors(const Stage& stage, const Plate& plate, const Points& motor,
                                SPosition2D centre = {0.0, 0.0}, double radius = 0.0,
                                int per_cell = 4) {
  CMotorCalibrator cal;
  cal.SetDesignPosition(plate.row_y, plate.column_x);
  cal.SetMotorPosition(motor);
  Errors e;
  e.failed_cells = cal.CalculateCoefficient();
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.02, 0.98);
  double sum = 0.0;
  int n = 0;
  for (int i = 0; i + 1 < plate.rows; ++i)
    for (int j = 0; j + 1 < plate.columns; ++j)
      for (int s = 0; s <= per_cell; ++s) {
        const double fx = s == 0 ? 0.5 : unit(rng);
        const double fy = s == 0 ? 0.5 : unit(rng);
        const SPosition2D d{(j + fx) * plate.pitch, (i + fy) * plate.pitch};
        if (radius > 0.0 && std::hypot(d.x - centre.x, d.y - centre.y) > radius) continue;
        const SPosition2D m = stage.motor(d);
        double x = m.x, y = m.y;
        if (!cal.FCalibratePosition(x, y)) {
          ++e.outside;
          continue;
        }
        const double err = std::hypot(x - d.x, y - d.y);
        sum += err * err;
        e.max = std::max(e.max, err);
        ++n;
      }
  e.rms = n > 0 ? std::sqrt(sum / n) : std::numeric_limits<double>::quiet_NaN();
  return e;
}

/// Largest jump of the forward correction across a shared cell edge: both
/// cells' transforms applied at points along the edge.
inline double edge_step(const Plate& plate, const Points& motor) {
  CMotorCalibrator cal;
  cal.SetDesignPosition(plate.row_y, plate.column_x);
  cal.SetMotorPosition(motor);
  cal.CalculateCoefficient();
  const std::vector<SCalibrateResult>& records = *cal.GetForwardResult();
  const int cells_per_row = plate.columns - 1;
  const auto apply = [](const SCalibrateResult& r, SPosition2D p) {
    const double* c = r.coefficient;
    const double w = (c[6] * p.x + c[7] * p.y) + c[8];
    return SPosition2D{((c[0] * p.x + c[1] * p.y) + c[2]) / w,
                       ((c[3] * p.x + c[4] * p.y) + c[5]) / w};
  };
  const auto node = [&](int i, int j) {
    return motor[static_cast<std::size_t>(i * plate.columns + j)];
  };
  double worst = 0.0;
  const auto compare = [&](int a, int b, SPosition2D p, SPosition2D q) {
    const SCalibrateResult& ra = records[static_cast<std::size_t>(a)];
    const SCalibrateResult& rb = records[static_cast<std::size_t>(b)];
    if (ra.region.empty() || rb.region.empty()) return;
    for (int s = 1; s < 16; ++s) {
      const double t = s / 16.0;
      const SPosition2D e{p.x + t * (q.x - p.x), p.y + t * (q.y - p.y)};
      const SPosition2D u = apply(ra, e);
      const SPosition2D v = apply(rb, e);
      worst = std::max(worst, std::hypot(u.x - v.x, u.y - v.y));
    }
  };
  for (int i = 0; i + 1 < plate.rows; ++i)
    for (int j = 0; j + 1 < plate.columns; ++j) {
      const int cell = i * cells_per_row + j;
      if (j + 2 < plate.columns) compare(cell, cell + 1, node(i, j + 1), node(i + 1, j + 1));
      if (i + 2 < plate.rows)
        compare(cell, cell + cells_per_row, node(i + 1, j), node(i + 1, j + 1));
    }
  return worst;
}

}  // namespace motorcal::test
