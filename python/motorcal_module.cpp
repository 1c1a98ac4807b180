// The motorcal Python module: CMotorCalibrator, the four-point perspective
// solve and CMotorCalculator over numpy arrays.
//
// The C++ interface reports through 1/0 results and ignores what does not
// fit; this layer turns those into Python exceptions (ValueError for
// arguments, IndexError for grid positions, OSError for files).
//
//   arrays.cpp      array-likes in, float64 arrays out
//   files.cpp       paths, OSErrors, scratch files
//   calibrator.cpp  motorcal.Calibrator and motorcal.Records (calibrator.h)
//   correction.cpp  forward(), backward(), cal(points): shapes, threads, cells
//   pickle.cpp      pickling a Calibrator
//   table.cpp       Calibrator.table(), the tool's compensation table
//   calculator.cpp  motorcal.Calculator, LineResult, three_point(),
//                   perspective_transform()
//   fit.cpp         motorcal.fit(), FitResult: the grid fit and its report
//   selfcal.cpp     motorcal.selfcal(), SelfCalResult: plate and stage from three views
#include "binding.h"

namespace motorcal_python {
void bind_selfcal(py::module_& m);  // selfcal.cpp
}  // namespace motorcal_python

namespace {

constexpr const char* kModuleDoc = R"(Calibration of two-axis motor stages.

A Calibrator relates design coordinates (where things should be) to motor
coordinates (where the motors found them) through a measured grid: for every
cell of four neighbouring grid points it computes a 3 x 3 projective transform
in each direction, forward (motor to design) and backward (design to motor),
and corrects points with the cell that holds them. Points are numpy arrays of
shape (2,), (n, 2) or (..., 2) holding x, y.

    cal = motorcal.Calibrator.from_grid(x=x_values, y=y_values, motor=measured)
    design_points, found = cal.forward(motor_points)

motorcal.fit() fits the measured marks of a grid plate (one or several runs,
missing marks as NaN) and gives the grid to calibrate from, with its report;
Calibrator.from_grid(..., fit=True) does both in one call.

motorcal.selfcal() tells a grid plate's own errors from the stage's, from
three views of the plate (as placed, turned by 90 degrees, moved by whole
pitches): its plate is the design grid to calibrate the placed marks against.

perspective_transform() solves one four-point transform; three_point() and
Calculator report the lines through three measured points.

Errors: arguments of the wrong shape or of a dtype that cannot be converted
to float64 raise ValueError; grid positions outside the grid raise
IndexError; files that cannot be read or written raise OSError naming the
path. A cell whose transform cannot be computed is not an error: calculate()
counts such cells and failed_cells lists them.
)";

}  // namespace

PYBIND11_MODULE(motorcal, m) {
  m.doc() = kModuleDoc;
  m.attr("__version__") = GetMotorcalVersion();
  motorcal_python::bind_calibrator(m);
  motorcal_python::bind_calculator(m);
  motorcal_python::bind_fit(m);
  motorcal_python::bind_selfcal(m);  // after bind_fit: uses LinearTerms
}
