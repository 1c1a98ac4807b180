// Grid fit: from measured marks of a grid plate to the motor grid a
// calibration is computed from. Works on grids (point vectors) alone; it
// knows nothing of the calibrator.
//
// Model, per coordinate of the motor points m(i, j) (row i, column j):
//   m = t + M * design + s(i, j) + noise
// t + M * design is the least-squares affine fit over the marks used (the
// linear terms); s is a discrete smoothing spline over the node lattice
// (one value per node, a third-order difference penalty along each axis),
// whose two smoothing parameters, one per axis, are chosen for each
// coordinate by generalised cross-validation. Noise-free marks come back
// essentially unchanged (the chosen smoothing goes to zero), noisy marks
// lose most of their noise, and errors that vary quickly along one axis
// only (a lead-screw error) keep that axis's smoothing small. Quadratic
// errors (bow) lie in the penalty's null space and are never smoothed away.
//
// A mark whose leave-one-out residual (its mean minus the smooth map fitted
// without it) exceeds the threshold is flagged and left out of the linear
// fit and the smooth map; marks are flagged one at a time, the largest
// first, so that one wild mark does not flag its neighbours.
//
// Before all this, each run is read on its own: a reading of exactly
// (0, 0) where the design point is not (0, 0), and a point read exactly at
// two marks or more of one run (a placeholder, a stuck reading), is set
// aside as missing. With several runs, each run's rigid placement against
// the mean of the runs is fitted and taken out, and a reading far from the
// median of its mark's other runs is flagged and left out alone: the mark
// keeps its other runs' readings. The mean, the repeatability and the fit
// then use the aligned readings left.
//
// Any finite scale: the design and the motor grids are each scaled by a
// power of two that brings their pitch near 1 before anything is summed or
// compared, and the results scaled back, so that a plate at a pitch of
// 1e-300 or 1e300 (or measured in units other than the design's) gives the
// results of the same plate at pitch 1, scaled: the same digits when the
// scales differ by a power of two, within 1e-9 relative otherwise (the
// smoothing parameter aside, where cross-validation's score is flat).
// Linear terms that are singular (the marks span no area in the motor
// frame) are an error, never a result.
//
// Between the nodes the model is the linear terms plus a tensor-product
// quintic spline (f''' = 0 at the plate's border) through the fitted node
// values less the linear terms: C4, and exact at the nodes. Refinement samples it K times
// denser, so that the cells of a calibration from the refined grid follow
// the smooth model rather than a projective map through four nodes.
#pragma once

#include <limits>
#include <vector>

#include "motorcal/export.h"
#include "motorcal/records.h"

/// How FitGrid treats its input. Lengths are in the grids' unit.
struct MOTORCAL_EXPORT SGridFitOptions {
  /// A mark is flagged when its leave-one-out residual exceeds this many
  /// robust standard deviations of all marks' residuals (1.4826 x median
  /// absolute value), or sqrt(2 ln(1000 n)) for n marks when that is
  /// larger, so that a clean plate of any size flags a mark less than once
  /// in a hundred. Infinity flags nothing.
  double outlierSigma = 5.0;
  /// A mark is flagged only when its residual is also longer than this.
  /// NaN: 1e-4 of the pitch (the median distance of neighbouring design
  /// points).
  double floor = std::numeric_limits<double>::quiet_NaN();
  /// Smoothing parameter: negative chooses it from the data (generalised
  /// cross-validation, per coordinate and axis); 0 keeps the marks as
  /// measured (the linear terms are still fitted and holes still filled);
  /// positive uses this value for every coordinate and axis.
  double smoothing = -1.0;
  /// Fill missing and flagged marks in the fitted grid from the model;
  /// false leaves them NaN.
  bool fill = true;
  /// Also compute the design grid moved into the stage's frame.
  bool removeMounting = false;
  /// Refinement K >= 1: with K > 1 the result also holds the grid sampled
  /// K times denser (K - 1 lines between neighbouring rows and columns):
  /// (rows - 1) K + 1 by (columns - 1) K + 1 points, K^2 times the cells.
  /// A K whose grid would hold more than INT_MAX points is refused
  /// (kGridFitRefineTooLarge). 1: no refinement.
  int refine = 1;
};

/// A flagged mark.
struct MOTORCAL_EXPORT SGridMark {
  int row = 0;
  int column = 0;
  /// Its mean minus the model fitted without it, motor frame, grid units.
  SPosition2D residual;
};

/// One reading of one run: flagged, missing, or set aside as a placeholder.
struct MOTORCAL_EXPORT SGridReading {
  int run = 0;  ///< index into the runs given, from 0
  int row = 0;
  int column = 0;
  /// Flagged: the aligned reading minus the median of the mark's other
  /// runs' aligned readings, motor frame, grid units. NaN otherwise.
  SPosition2D residual{std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::quiet_NaN()};
};

/// A run's rigid placement against the mean of the runs: the run reads a
/// point p of the mean as c + offset + R(rotation) (p - c), c the centroid
/// of the mean's marks (the plate's centre).
struct MOTORCAL_EXPORT SGridRunDrift {
  SPosition2D offset;         ///< the run's displacement at the plate's centre, grid units
  double rotationUrad = 0.0;  ///< the run's turn, urad, positive turning x towards y
};

/// The affine fit motor = offset + M * design.
struct MOTORCAL_EXPORT SGridLinearTerms {
  SPosition2D offset;                       ///< t, grid units
  double matrix[4] = {1.0, 0.0, 0.0, 1.0};  ///< M, row-major
  double rotationUrad = 0.0;  ///< atan2(M21, M11): the image of the design x axis, urad
  double scaleXPpm = 0.0;     ///< |M e_x| - 1, ppm
  double scaleYPpm = 0.0;     ///< |M e_y| - 1, ppm
  double orthogonalityUrad =
      0.0;  ///< pi/2 - angle(M e_x, M e_y), positive when the axes close in, urad
};

/// Everything FitGrid computes. Node vectors are row-major (i * columns + j).
/// Lengths are in the grids' unit; a figure that cannot be computed is NaN.
struct MOTORCAL_EXPORT SGridFitResult {
  int error = 0;  ///< 0, or why the fit failed (see GridFitErrorText)
  int rows = 0;
  int columns = 0;
  int runs = 0;
  /// Per node: the mean of the readings used (each run aligned onto the
  /// mean of the runs, flagged readings and placeholders left out); NaN
  /// where none is.
  std::vector<SPosition2D> mean;
  /// Per node: the linear terms plus the smooth map. Missing and flagged
  /// nodes are filled, or NaN without SGridFitOptions::fill.
  std::vector<SPosition2D> fitted;
  /// With removeMounting: the design grid moved by the fitted offset and
  /// turned by atan2(M21, M22) (the x axis's rotation less the fit's
  /// shear), so that a fit of the fitted grid against it has zero offset
  /// and zero rotation as defined above. Empty otherwise.
  std::vector<SPosition2D> movedDesign;
  /// With refine K > 1 (else 0 and empty): the refined grid,
  /// refinedRows x refinedColumns, row-major, node (i, j) at (i K, j K).
  /// refinedDesign is the design bilinear in each cell (a rectilinear
  /// design stays rectilinear); refinedFitted the linear terms plus the
  /// smooth model there, equal to fitted at the nodes. Without fill, the
  /// cells that touch a NaN node hold NaN points (all but those shared
  /// with other cells), so that they fail as they would unrefined.
  /// refinedMovedDesign, with removeMounting: refinedDesign moved as
  /// movedDesign is (the plate lattice refined, then moved).
  int refinedRows = 0;
  int refinedColumns = 0;
  std::vector<SPosition2D> refinedDesign;
  std::vector<SPosition2D> refinedFitted;
  std::vector<SPosition2D> refinedMovedDesign;
  /// Per node: 1 where no run holds the mark (a NaN coordinate, or a
  /// reading set aside as a placeholder).
  std::vector<unsigned char> missing;
  /// Flagged marks, row-major.
  std::vector<SGridMark> flagged;
  /// Readings set aside as placeholders (exactly (0, 0) where the design
  /// point is not, a point read at several marks of the run, or a reading
  /// so far off the plate that it overflows in the fit's frame, more than
  /// about 1e308 pitches), by run, then row-major.
  std::vector<SGridReading> placeholders;
  /// With two runs or more: readings flagged (far from the median of the
  /// mark's other runs, after alignment), by run, then row-major. Only a
  /// mark held by three runs or more has its readings judged.
  std::vector<SGridReading> flaggedReadings;
  /// With two runs or more: readings missing or set aside in a run at
  /// marks that another run holds, by run, then row-major.
  std::vector<SGridReading> missingReadings;
  /// With two runs or more: each run's placement against the mean of the
  /// runs, taken out before the mean and the repeatability (the offsets and
  /// the rotations sum to 0). Empty for one run; NaN for a run that shares
  /// fewer than two readings with the others (no placement to fit).
  std::vector<SGridRunDrift> runDrift;
  /// Per node and axis with two runs or more: the sample standard
  /// deviation of the aligned readings used (flagged ones left out; NaN
  /// with fewer than two). Empty for one run.
  std::vector<SPosition2D> repeatability;
  double repeatabilityMax = std::numeric_limits<double>::quiet_NaN();
  double repeatabilityRms = std::numeric_limits<double>::quiet_NaN();  ///< over nodes and axes
  SGridLinearTerms linear;
  /// Length of mean - (offset + M * design) over the marks used.
  double residualAfterLinearMax = std::numeric_limits<double>::quiet_NaN();
  double residualAfterLinearRms = std::numeric_limits<double>::quiet_NaN();
  /// Smoothing parameters: {x coordinate along x (columns), x along y
  /// (rows), y along x, y along y}.
  double smoothing[4] = {0.0, 0.0, 0.0, 0.0};
  /// Effective number of parameters of the smooth map, per coordinate.
  double effectiveParameters[2] = {0.0, 0.0};
  /// RMS length of mean - fitted over the marks used.
  double fitResidualRms = std::numeric_limits<double>::quiet_NaN();
  /// Standard deviation of one coordinate of one mark's noise (of the mean
  /// when several runs are given), from the fit's residual.
  double noiseEstimate = std::numeric_limits<double>::quiet_NaN();
  double outlierThreshold = 0.0;  ///< in robust standard deviations, as applied
  double floor = 0.0;             ///< as applied, grid units
  double pitch = 0.0;             ///< median distance of neighbouring design points
};

/// Error codes of SGridFitResult::error.
enum : int {
  kGridFitOk = 0,
  kGridFitNoRuns = 1,       ///< no motor grid
  kGridFitBadSize = 2,      ///< rows * columns does not match a grid, or fewer than 2 x 2
  kGridFitBadDesign = 3,    ///< a design point is not finite, or the design has no area
  kGridFitTooFewMarks = 4,  ///< fewer than 3 marks not in a line are left
  kGridFitBadOptions = 5,   ///< an option is NaN or out of range
  kGridFitSingular = 6,  ///< the linear terms are singular (det M 0 within rounding, or not finite)
  kGridFitRefineTooLarge = 7,  ///< the refined grid would hold more than INT_MAX points
  kGridFitRunsApart =
      8,  ///< a run's placement moves a mark half a pitch or more off the runs' mean
};

/// One line naming an error code of SGridFitResult::error.
MOTORCAL_EXPORT const char* GridFitErrorText(int error);

/// Fits the motor grids (runs) of one plate measured against design
/// (rows x columns points, row-major). A NaN coordinate marks a missing
/// mark. Returns 1 and fills result, or 0 with result.error set (the rest
/// of result then as default). Throws nothing of its own; no threads.
MOTORCAL_EXPORT int FitGrid(const std::vector<SPosition2D>& design, int rows, int columns,
                            const std::vector<std::vector<SPosition2D>>& runs,
                            const SGridFitOptions& options, SGridFitResult& result);

/// The fit's first test alone, for gross errors, at a cost linear in the
/// marks: each mark against the median of the straight-line predictions
/// from its neighbours along its row and column (two marks out on either
/// side, and the midpoint of the two beside it), flagged where it is
/// beyond both 4 x the outlier threshold in robust standard deviations of
/// all marks' such residuals and 10 x the floor (a mis-detection of many
/// times the noise). Placeholders and the runs' readings are set aside and
/// combined as FitGrid does first. A mark the full leave-one-out test of
/// FitGrid would flag may pass it. Fills rows, columns, runs, mean, missing,
/// the runs' figures (repeatability, drift, placeholders, flagged and
/// missing readings), flagged (each residual: the mark minus that median,
/// motor frame, grid units), outlierThreshold, floor and pitch; the other
/// fields stay as default (no fit is made). Returns as FitGrid, with the
/// same checks of its input; outlierSigma infinite flags nothing.
MOTORCAL_EXPORT int CheckGridMarks(const std::vector<SPosition2D>& design, int rows, int columns,
                                   const std::vector<std::vector<SPosition2D>>& runs,
                                   const SGridFitOptions& options, SGridFitResult& result);

/// How far a calibration from fit's grid refined `refine` times (1: the
/// fitted grid itself) strays from the fit's smooth model between the
/// nodes: the distance, motor frame, grid units, between each refined
/// cell's backward (design to motor) projective map through its corners
/// and the model, over max(2, ceil(8 / refine))^2 points spread evenly
/// over each refined cell (cell-centred, at least 8 x 8 a node cell); RMS
/// into rms, largest into max. design is the grid fit was computed
/// against. Returns 1, or 0 with both NaN when fit failed, the sizes do
/// not match, a point of design or fit.fitted is not finite (no fill) or
/// refine is out of range (< 1, or past kGridFitRefineTooLarge). The work
/// grows with the sample count, about 64 points a node cell.
MOTORCAL_EXPORT int FitGridBetweenNodes(const std::vector<SPosition2D>& design,
                                        const SGridFitResult& fit, int refine, double& rms,
                                        double& max);
