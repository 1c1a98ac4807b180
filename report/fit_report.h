// The grid-fit report that the motorcal tool and the Python module share:
// the forward correction's largest step across shared cell edges, and the
// report as JSON, so that `motorcal report --json` and Python's
// FitResult.as_dict() never disagree. Built on the public interface only.
#pragma once

#include <motorcal/motorcal.h>

#include <limits>
#include <string>
#include <vector>

namespace motorcal::tool {

/// Largest distance, in the design frame, between the forward corrections
/// of the two cells on either side of a shared cell edge, over points along
/// every interior edge of the motor grid (computed cells only). The per-cell
/// transforms agree at the nodes; between them noisy nodes make neighbouring
/// cells disagree. Calibrates design / motor (rows x columns) to find it;
/// 0 for a grid of one cell, NaN when no two neighbouring cells computed.
double forward_edge_step(const std::vector<SPosition2D>& design,
                         const std::vector<SPosition2D>& motor, int rows, int columns);

/// The edge steps of the raw (mean) and of the fitted grid.
struct EdgeSteps {
  double raw = 0.0;
  double fitted = 0.0;
};

EdgeSteps fit_edge_steps(const std::vector<SPosition2D>& design, const SGridFitResult& fit);

/// How far the cells' interpolation of the fitted grid strays from the
/// fit's smooth model between the nodes (FitGridBetweenNodes, unrefined):
/// RMS and largest, motor frame, grid units; NaN when it cannot be
/// computed (a NaN node without fill). With advise: the smallest refine
/// that brings the RMS under a tenth of the noise estimate, as measured at
/// that refine (refined_rms): 1 when it is already under it, 0 when none
/// up to kMostAdvisedRefine is, or when there is no noise estimate. RMS
/// at the rounding of the grids' coordinates (1e-12 of the largest) needs
/// no refinement either: refine 1 and rounding set.
struct BetweenNodes {
  double rms = std::numeric_limits<double>::quiet_NaN();
  double max = std::numeric_limits<double>::quiet_NaN();
  int refine = 0;
  double refined_rms = std::numeric_limits<double>::quiet_NaN();
  bool rounding = false;
};

inline constexpr int kMostAdvisedRefine = 16;

BetweenNodes fit_between_nodes(const std::vector<SPosition2D>& design, const SGridFitResult& fit,
                               bool advise);

/// The report as one JSON object with the keys rows, columns, runs, missing,
/// flagged, flagged_readings, missing_readings, placeholders, linear,
/// residual_after_linear, fit, noise_estimate, repeatability (null for one
/// run), run_drift, edge_step, between_nodes {rms, max}, outlier_threshold
/// and floor, in that order, one a line; per-node repeatability (row-major) under
/// repeatability.per_node. Readings are {"run": k, "row": r, "column": c},
/// flagged ones with "residual": [dx, dy], runs counted from 1 in the order
/// given; run_drift is [{"run": k, "offset": [x, y], "rotation_urad": a}],
/// empty for one run. Numbers are written with the shortest digits
/// that read back exactly (std::to_chars: 5e-04, not 0.0005); NaN and
/// infinities as null. No line end after the closing brace.
std::string fit_report_json(const SGridFitResult& fit, const EdgeSteps& steps,
                            const BetweenNodes& between = {});

/// The self-calibration as one JSON object with the keys plate_error
/// {max, rms}, plate_uncertainty {rms, max, per_node: [[ux, uy], ...]
/// row-major}, noise_propagation_ratio, plate_linear and stage_linear (the
/// keys of the report's linear), residual_rms {NAME: rms, ...},
/// noise_estimate, scale_from_plate and views (in the order given: name,
/// turn_degrees, move [columns, rows], offset, rotation_urad, residual_rms,
/// flagged as the report's, missing as [row, column] pairs), in that order,
/// one a line; numbers as fit_report_json writes them. names: one per view
/// ("placed", "turned", "moved", "view 1", ...). No line end after the
/// closing brace.
std::string selfcal_report_json(const SSelfCalResult& result,
                                const std::vector<std::string>& names);

/// The names of views given as the shorthands (placed, turned, moved, those
/// present, in that order) and then as count general views: "view 1", ...
std::vector<std::string> selfcal_view_names(bool placed, bool turned, bool moved, int count);

/// Why SelfCalibrateViews refused, in one line: its error text, then the
/// view at fault (labels: one phrase per view naming it) and what fits, or
/// the memory the plate would need.
std::string selfcal_failure_text(const SSelfCalResult& result,
                                 const std::vector<std::string>& labels);

}  // namespace motorcal::tool
