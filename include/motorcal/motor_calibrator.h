// Grid calibration of a two-axis motor stage.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "motorcal/export.h"
#include "motorcal/records.h"

namespace motorcal::detail {
class LazyIndex;
}

/// Relates design coordinates (where things should be) to motor coordinates
/// (where the motors found them) through a measured grid.
///
/// Grids are row-major: grid point (row i, column j) is element
/// i * colCount + j. Cell (i, j) is record i * (colCount - 1) + j of both
/// result vectors; forward records map motor to design coordinates, backward
/// records design to motor coordinates.
///
/// Operations report through their int results (1 success, 0 failure, unless
/// said otherwise) and never throw anything of their own; running out of
/// memory reaches the host as std::bad_alloc. One calibrator is used by one
/// thread at a time, except that the correction calls only read it and may
/// run on several threads at once. Distinct calibrators share nothing.
class MOTORCAL_EXPORT CMotorCalibrator {
 public:
  explicit CMotorCalibrator(int index = -1);
  CMotorCalibrator(const CMotorCalibrator& other);
  CMotorCalibrator& operator=(const CMotorCalibrator& other);
  /// Moves leave the source empty, as after Reset(), with its index kept.
  CMotorCalibrator(CMotorCalibrator&& other) noexcept;
  CMotorCalibrator& operator=(CMotorCalibrator&& other) noexcept;
  virtual ~CMotorCalibrator();

  /// The index given at construction (or taken over by copy assignment).
  int GetIndex();
  /// Empties both grids, both counts and both result vectors; keeps the index.
  void Reset();

  /// Builds the design grid: point (i, j) = (columns[j], rows[i]).
  /// NOTE the order: the first list holds the ROW coordinates (y), the second
  /// the COLUMN coordinates (x). Always empties the calibrator first; with
  /// fewer than two values on either side it stays empty. Every motor point
  /// starts at (0, 0).
  void SetDesignPosition(const std::vector<double>& rows, const std::vector<double>& columns);
  /// Replaces the whole design grid; counts, motor grid and results unchanged.
  void SetDesignPosition(const std::vector<SPosition2D>& points);
  /// Replaces the whole motor grid; counts, design grid and results unchanged.
  void SetMotorPosition(const std::vector<SPosition2D>& points);
  /// Sets motor point n; ignored unless 0 <= n < motor grid size.
  void SetMotorPosition(int n, const SPosition2D& point);
  /// Sets motor point row * colCount + column (the column is not checked
  /// against colCount); ignored for negative arguments or beyond the grid.
  void SetMotorPosition(int row, int column, const SPosition2D& point);

  /// Read-only views of the grids; never null, valid for the object's life.
  const std::vector<SPosition2D>* GetDesignPosition();
  const std::vector<SPosition2D>* GetMotorPosition();
  /// The grid's row and column counts as built or last read from a file.
  int GetRowCount();
  int GetColCount();
  /// Read-only views of the result vectors (one record per cell). A cell whose
  /// transform failed is a record with an empty region.
  const std::vector<SCalibrateResult>* GetForwardResult();
  const std::vector<SCalibrateResult>* GetBackwardResult();

  /// Computes the projective transform that carries srcPoints[k] onto
  /// dstPoints[k], k = 0..3, into result.coefficient (c8 = 1); touches nothing
  /// else of result.
  /// Returns 0 when either list does not hold exactly four points (result
  /// untouched), and 0 when the transform is not unique: coincident or
  /// collinear points, non-finite input, or a transform that would need 0 in
  /// its last place (it sends the source origin to infinity). c0..c7 then hold
  /// the identity's values and c8 is 1. Returns 1 otherwise.
  /// The decision is scale-free: cells from 1e-6 to 1e9 wide, far from the
  /// origin, slivers of 1:1000 and strongly perspective cells are valid.
  static int CalculatePerspectiveTransform(const std::vector<SPosition2D>& srcPoints,
                                           const std::vector<SPosition2D>& dstPoints,
                                           SCalibrateResult& result);

  /// Rebuilds both result vectors, one record per cell. Returns the number of
  /// cells whose forward transform failed (0 is complete success), or 1 with
  /// nothing changed when the grid has fewer than 2 x 2 points. A cell that
  /// needs a point beyond the end of either grid counts as failed, and so
  /// does a cell whose motor or design corners, walked (i, j) -> (i, j+1) ->
  /// (i+1, j+1) -> (i+1, j), are not a finite, strictly convex quadrilateral
  /// (a folded or crossed cell): both of its records stay failed. Failed
  /// records keep the default state (identity, empty region, (0, 0) box).
  int CalculateCoefficient();

  /// Corrects one point from motor to design coordinates (F) or from design
  /// to motor coordinates (B). Of the records whose closed bounding box
  /// holds the point, the lowest-numbered one whose region holds it too
  /// corrects it; when no region does, the lowest-numbered of them. A box
  /// without area (a failed record's (0, 0)-(0, 0), a segment) holds no
  /// point; a region holds points only when its four corners are finite and
  /// form a strictly convex quadrilateral, walked as above, edges and
  /// corners included (decided exactly). Returns 1 and overwrites both
  /// arguments, or 0 and leaves them as they were when no box holds the
  /// point. A NaN coordinate lies in no box; a box with a NaN bound holds
  /// no point.
  int FCalibratePosition(double& posX, double& posY);
  int BCalibratePosition(double& posX, double& posY);

  /// Batch forms of the above: each point ends exactly as the single-point
  /// call would leave it. found, when not empty, receives for every point
  /// whether it was corrected and must hold exactly points.size() flags
  /// (otherwise nothing is corrected and 0 is returned). Returns the number
  /// of points corrected.
  int FCalibratePositions(std::span<SPosition2D> points, std::span<bool> found = {});
  int BCalibratePositions(std::span<SPosition2D> points, std::span<bool> found = {});

  /// The number of the record that FCalibratePosition (F) or
  /// BCalibratePosition (B) would correct the point with, by the same rule;
  /// -1 when no box holds the point. Neither argument changes.
  int FFindRecord(double posX, double posY);
  int BFindRecord(double posX, double posY);

  /// Batch forms of the above: records[i] receives the record of points[i].
  /// records must hold exactly points.size() numbers (otherwise nothing is
  /// written and 0 is returned). Returns the number of points some record
  /// holds.
  int FFindRecords(std::span<const SPosition2D> points, std::span<int> records);
  int BFindRecords(std::span<const SPosition2D> points, std::span<int> records);

  /// Grid position files: "ROW_COUNT,r", "COL_COUNT,c", then one "x,y" line
  /// per point. SavePosition returns 0 and leaves any existing file untouched
  /// when rowCount * colCount differs from points.size() or the file cannot
  /// be written completely. LoadPosition returns 1 whenever the file could be
  /// opened and read, whatever it held (see the README for how damage is
  /// read); 0 leaves the arguments unchanged.
  static int LoadPosition(const std::string& path, std::vector<SPosition2D>& points, int& rowCount,
                          int& colCount);
  static int SavePosition(const std::string& path, const std::vector<SPosition2D>& points,
                          int rowCount, int colCount);
  /// The bytes SavePosition and SaveCalibrateResult would write, handed to
  /// sink in order, in pieces of about 64 KiB, for a host that places the
  /// files itself (two files replaced as one pair). A sink that returns false
  /// stops the writing; the call then returns 0. WritePosition returns 0,
  /// calling no sink, when rowCount * colCount differs from points.size().
  using TextSink = std::function<bool(std::string_view)>;
  static int WritePosition(const TextSink& sink, const std::vector<SPosition2D>& points,
                           int rowCount, int colCount);
  static int WriteCalibrateResult(const TextSink& sink,
                                  const std::vector<SCalibrateResult>& records);
  /// Load*: read a grid into the design or motor grid and set both counts
  /// from the file. Save*: write that grid with the current counts.
  int LoadDesignPosition(const std::string& path);
  int SaveDesignPosition(const std::string& path);
  int LoadMotorPosition(const std::string& path);
  int SaveMotorPosition(const std::string& path);

  /// Calibration result files (key-value text, one vector of records).
  /// Load returns 1 whenever the file could be opened and read, and replaces
  /// records; 0 leaves records unchanged. Save returns 1 only when the whole file was
  /// written; a failed save leaves any previous file at the path intact.
  static int LoadCalibrateResult(const std::string& path, std::vector<SCalibrateResult>& records);
  static int SaveCalibrateResult(const std::string& path,
                                 const std::vector<SCalibrateResult>& records);
  int LoadCalibrateResultF(const std::string& path);
  int LoadCalibrateResultB(const std::string& path);
  int SaveCalibrateResultF(const std::string& path);
  int SaveCalibrateResultB(const std::string& path);

  /// The same files in memory. SaveCalibrateResultToText replaces text with
  /// exactly the bytes SaveCalibrateResult writes to a file; it returns 1.
  /// LoadCalibrateResultFromText reads text as LoadCalibrateResult reads a
  /// file holding those bytes, and returns 1.
  static int SaveCalibrateResultToText(std::string& text,
                                       const std::vector<SCalibrateResult>& records);
  static int LoadCalibrateResultFromText(std::string_view text,
                                         std::vector<SCalibrateResult>& records);
  /// Grid position files in memory: LoadPositionFromText reads text as
  /// LoadPosition reads a file holding those bytes, and returns 1;
  /// LoadDesignPositionFromText reads it into the design grid and sets both
  /// counts, as LoadDesignPosition does.
  static int LoadPositionFromText(std::string_view text, std::vector<SPosition2D>& points,
                                  int& rowCount, int& colCount);
  int LoadDesignPositionFromText(std::string_view text);

  /// Replaces the forward (F) or backward (B) result vector with records, as
  /// a load of their result file would, except that every record is kept
  /// exactly as given (a short region stays short). Counts and grids are
  /// unchanged.
  void SetForwardResult(std::vector<SCalibrateResult> records);
  void SetBackwardResult(std::vector<SCalibrateResult> records);

 private:
  void RebuildIndexes();

  int index;
  int rowCount;
  int colCount;
  std::vector<SPosition2D> designPosition;
  std::vector<SPosition2D> motorPosition;
  std::vector<SCalibrateResult> forwardResult;
  std::vector<SCalibrateResult> backwardResult;
  // Search indexes over the result vectors, replaced whenever a result
  // vector changes and built by the first correction that needs them.
  std::unique_ptr<motorcal::detail::LazyIndex> forwardIndex;
  std::unique_ptr<motorcal::detail::LazyIndex> backwardIndex;
};
