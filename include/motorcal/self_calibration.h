// Self-calibration: a stage and a grid plate whose own errors are unknown,
// told apart from views of the plate, each turned by 0, 90, 180 or 270
// degrees (counter-clockwise in design coordinates) about its centre and
// moved by whole pitches -- classically as placed, turned by +90 and moved.
// Works on grids alone, as the grid fit.
//
// Model, to first order, for mark k of view v (plate marks d_k, true marks
// d_k + P_k, nominal placement g_v, its rotation part R_v):
//   m_vk = g_v(d_k) + R_v P_k + t_v + theta_v J (g_v(d_k) - c) + E(g_v(d_k)) + noise
// with J the 90-degree turn, c the plate's centre, t_v and theta_v the
// view's small misplacement, and E the stage's error at the stage nodes
// (the union of the views' nodes). Solved by sparse least squares with the
// gauge fixed by seven constraints (Lagrange rows): P has zero mean, zero
// rotation and zero isotropic scale; E has zero mean and its affine fit
// over the placed view's nodes has no rotation of the x axis. The stage's
// overall scale is thus referred to the plate's nominal scale, which
// self-calibration cannot determine; SSelfCalOptions::scalePpm sets it from
// an outside measurement (a laser). The turned view separates the plate's
// and the stage's squareness and differential scale.
#pragma once

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "motorcal/export.h"
#include "motorcal/grid_fit.h"
#include "motorcal/records.h"

struct MOTORCAL_EXPORT SSelfCalOptions {
  int moveColumns = 1;  ///< the moved view's shift along +x, in pitches (SelfCalibrate)
  int moveRows = 0;     ///< and along +y
  /// SelfCalibrate only: the moved view's move found from its readings,
  /// moveColumns and moveRows unused.
  bool inferMove = false;
  /// The stage's isotropic scale error, (scale_x + scale_y) / 2, in ppm, as
  /// measured by other means; NaN leaves it referred to the plate's nominal
  /// scale (the plate then has zero isotropic scale error).
  double scalePpm = std::numeric_limits<double>::quiet_NaN();
  /// Bad-mark test of each view, as SGridFitOptions::outlierSigma and
  /// floor; flagged and missing marks are left out of the solve.
  double outlierSigma = 5.0;
  double floor = std::numeric_limits<double>::quiet_NaN();
  /// Refuse a plate whose solve would need more heap than this many bytes;
  /// 0: the machine's physical memory.
  double memoryLimit = 0.0;
};

/// One view as read: the plate's own marks in the design's order (NaN for
/// missing marks), the plate turned by turnDegrees (0, 90, 180 or 270,
/// counter-clockwise) about its centre and then moved by whole pitches.
struct MOTORCAL_EXPORT SSelfCalInput {
  const std::vector<SPosition2D>* marks = nullptr;
  int turnDegrees = 0;
  int moveColumns = 0;
  int moveRows = 0;
  /// The move found from the readings against the first view's (a whole
  /// number of pitches); moveColumns and moveRows unused.
  bool inferMove = false;
};

/// One view's share of the result. Node vectors are row-major in the
/// plate's own (row, column) order.
struct MOTORCAL_EXPORT SSelfCalView {
  int turnDegrees = 0;
  int moveColumns = 0;  ///< as given, or as inferred
  int moveRows = 0;
  SPosition2D offset;               ///< t_v, grid units
  double rotationUrad = 0.0;        ///< theta_v, urad
  std::vector<unsigned char> used;  ///< 1 where the mark took part
  std::vector<SGridMark> flagged;   ///< marks the bad-mark test left out
  /// Reading minus the model, per mark (NaN where not used).
  std::vector<SPosition2D> residual;
  double residualRms = std::numeric_limits<double>::quiet_NaN();  ///< length, over used marks
};

struct MOTORCAL_EXPORT SSelfCalResult {
  int error = 0;  ///< 0, or a code below (see SelfCalErrorText)
  int rows = 0;
  int columns = 0;
  /// The plate's marks as they are, in the placed view's frame: d_k + P_k
  /// moved by the placed view's offset and rotation. A design grid to
  /// calibrate the placed view's motor grid against.
  std::vector<SPosition2D> plate;
  /// P_k, the plate's errors (zero mean, rotation and isotropic scale
  /// unless scalePpm gave the scale).
  std::vector<SPosition2D> plateError;
  double plateErrorMax = std::numeric_limits<double>::quiet_NaN();
  double plateErrorRms = std::numeric_limits<double>::quiet_NaN();
  SGridLinearTerms plateLinear;  ///< affine fit of d + P against d
  /// Affine fit of the stage's map x + E(x) over the placed view's nodes.
  /// Its rotation is zero by the gauge; its offset is small but not zero
  /// (E has zero mean over all the stage's nodes, the moved view's too).
  SGridLinearTerms stageLinear;
  /// E at the placed view's nodes (row-major, as the plate).
  std::vector<SPosition2D> stageError;
  std::vector<SSelfCalView> views;  ///< in the order given (placed, turned, moved)
  /// Standard deviation of one coordinate of one reading's noise.
  double noiseEstimate = std::numeric_limits<double>::quiet_NaN();
  bool scaleFromPlate = true;  ///< false when scalePpm set the scale
  /// Standard uncertainty of each coordinate of plateError (row-major):
  /// the least-squares covariance in the gauge above, times the noise
  /// estimate's variance. Not including an outside scalePpm's own error.
  std::vector<SPosition2D> plateUncertainty;
  double plateUncertaintyRms = std::numeric_limits<double>::quiet_NaN();  ///< length
  double plateUncertaintyMax = std::numeric_limits<double>::quiet_NaN();  ///< length
  /// The noise propagation ratio: the plate's uncertainty per coordinate
  /// (plateUncertaintyRms / sqrt 2) over one reading's (noiseEstimate).
  double noisePropagationRatio = std::numeric_limits<double>::quiet_NaN();
  /// When refused: the view at fault (index into the views, -1 for none)
  /// and what does fit, as a phrase ("its marks fit a turn of 0 degrees,
  /// not 90").
  int errorView = -1;
  std::string errorDetail;
  /// The heap, in bytes, a plate refused with kSelfCalTooLarge would need.
  double memoryNeeded = 0.0;
};

enum : int {
  kSelfCalOk = 0,
  kSelfCalBadSize = 1,       ///< not square, under 3 x 3, or a view of another size
  kSelfCalBadDesign = 2,     ///< not a square lattice of one pitch
  kSelfCalBadOptions = 3,    ///< no move, or an option out of range
  kSelfCalDegenerate = 4,    ///< the views do not determine plate and stage
  kSelfCalTooFewMarks = 5,   ///< a view has too few usable marks
  kSelfCalViewMismatch = 6,  ///< a view's marks do not fit its turn or move (errorDetail)
  kSelfCalBadPremise = 7,    ///< the solution breaks the first-order premise (errorDetail)
  kSelfCalTooLarge = 8,      ///< the solve would need more memory than allowed
};

MOTORCAL_EXPORT const char* SelfCalErrorText(int error);

/// Solves for plate and stage from the three views' motor grids (NaN for
/// missing marks). Returns 1 and fills result, or 0 with result.error set.
MOTORCAL_EXPORT int SelfCalibrate(const std::vector<SPosition2D>& design, int rows, int columns,
                                  const std::vector<SPosition2D>& placed,
                                  const std::vector<SPosition2D>& turned,
                                  const std::vector<SPosition2D>& moved,
                                  const SSelfCalOptions& options, SSelfCalResult& result);

/// The same from any number of views (at least two; several runs of one
/// view allowed). Refused as kSelfCalDegenerate when the views leave the
/// plate undetermined (no turn, or no move, among them).
MOTORCAL_EXPORT int SelfCalibrateViews(const std::vector<SPosition2D>& design, int rows,
                                       int columns, const std::vector<SSelfCalInput>& views,
                                       const SSelfCalOptions& options, SSelfCalResult& result);
