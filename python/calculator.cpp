// The three-point calculator, its LineResult, and the four-point perspective
// solve on its own.
#include <algorithm>
#include <string>
#include <vector>

#include "binding.h"

namespace motorcal_python {

namespace {

// Offers Python a three-point line calculation, as a stateful class and as a single function, and
// a four-point perspective solve. Both line routes convert array-likes to points, store them in a
// CMotorCalculator, run CalculateResult and pass its record to line_result, which builds a named
// tuple. That tuple's type sits in line_result_type, shared by the whole module and set by
// bind_calculator, so no result can be built until binding has run. The class needs both point
// sets before calculate, while the perspective solve keeps nothing between calls.
struct Calculator {
  explicit Calculator(int index) : index(index), calc(index) {}
  int index;  // the C++ class keeps it but has no getter
  CMotorCalculator calc;
};

// Null until bind_calculator fills it. A plain handle has no destructor that drops a reference, so
// nothing touches Python when C++ statics are destroyed after the interpreter has shut down.
py::handle line_result_type;  // collections.namedtuple, created at import

// The values are passed by position, so their order must match the field list given to namedtuple
// in bind_calculator; swapping two would mislabel them without any error.
py::object line_result(const SCalculateResult& r) {
  return line_result_type(r.slope1, r.intercept1, r.slope2, r.intercept2, r.deltaY, r.reserved,
                          r.lineAngle);
}

// CalculateResult decides whether the points will do; the two sizes serve only the error text. The
// record is copied into a new tuple, so a later calculation does not alter results already handed
// out.
py::object calculate_lines(Calculator& self) {
  const std::size_t design = self.calc.GetDesignPosition()->size();
  const std::size_t motor = self.calc.GetMotorPosition()->size();
  if (!self.calc.CalculateResult())
    throw_value_error("the calculator needs exactly 3 design and 3 motor points, it holds " +
                      std::to_string(design) + " and " + std::to_string(motor));
  return line_result(*self.calc.GetCalculateResult());
}

// Fixing H[2, 2] at 1 leaves eight unknowns, which four points determine with two equations each.
// At the source origin w equals H[2, 2], hence the refusal when that entry would have to be 0.
constexpr const char* kPerspectiveDoc =
    R"(The projective transform that carries src[k] onto dst[k], k = 0..3.

src, dst: array-likes of shape (4, 2), x and y of four points each.
Returns a C-contiguous float64 3 x 3 matrix H with H[2, 2] == 1, row-major:
a point (x, y) maps to ((H[0] @ v) / w, (H[1] @ v) / w), v = (x, y, 1),
w = H[2] @ v.

Raises ValueError when the transform is not unique: coincident or collinear
points, non-finite values, or a transform that would need 0 in H[2, 2] (it
sends the source origin to infinity). Raises ValueError for shapes other than
(4, 2) too.
)";

// By the formulas below, P0 = (0, 0), P1 = (1, 1), P2 = (2, 1) give slope1 = 1, intercept1 = 0,
// slope2 = 0, intercept2 = 1, delta_y = -1 and line_angle = atan(1 / 1) = pi/4.
constexpr const char* kLineResultDoc =
    R"(The lines through three points P0, P1, P2: P0-P1 and P1-P2.

slope1, intercept1: slope and y at x = 0 of the line through P0 and P1.
slope2, intercept2: the same for the line through P1 and P2.
delta_y: y of P0 minus y of P1.
reserved: not computed; always 0.
line_angle: atan((slope1 - slope2) / (slope2 * slope1 + 1)), radians, in
[-pi/2, pi/2]; positive when the line P0-P1 is turned counter-clockwise from
the line P1-P2.

A vertical line (equal x) gives infinite or NaN fields: intended results,
not errors.
)";

constexpr const char* kThreePointDoc = R"(The lines through three motor points, as a LineResult.

p0, p1, p2: array-likes of two numbers, x and y each. Vertical lines give
infinite or NaN fields rather than errors. Raises ValueError for arguments
that are not two real numbers.
)";

constexpr const char* kCalculatorDoc = R"(The three-point calculator.

Calculator(index=-1) holds design and motor points; calculate() computes the
lines through motor points 0, 1 and 2 (see LineResult). As in C++, it also
requires exactly three design points, whose values it never reads; the
function three_point() needs neither.

copy.copy() and copy.deepcopy() give independent calculators.
)";

}  // namespace

void bind_calculator(py::module_& m) {
  // LineResult: the calculator's record as a named tuple.
  py::object namedtuple = py::module_::import("collections").attr("namedtuple");
  // Pickle looks the class up by module and name, so both must match the attribute set on m below.
  // Without the module argument, namedtuple would infer the module from the calling frame.
  py::object type = namedtuple("LineResult",
                               py::make_tuple("slope1", "intercept1", "slope2", "intercept2",
                                              "delta_y", "reserved", "line_angle"),
                               py::arg("module") = "motorcal");
  type.attr("__doc__") = kLineResultDoc;
  const char* field_docs[][2] = {
      {"slope1", "Slope of the line through P0 and P1: (y1 - y0) / (x1 - x0)."},
      {"intercept1", "y at x = 0 of the line through P0 and P1."},
      {"slope2", "Slope of the line through P1 and P2: (y2 - y1) / (x2 - x1)."},
      {"intercept2", "y at x = 0 of the line through P1 and P2."},
      {"delta_y", "y0 - y1."},
      {"reserved", "Not computed; always 0."},
      {"line_angle", "Angle between the two lines in radians, in [-pi/2, pi/2]."},
  };
  // Each name must be a field of the tuple; a misspelt one raises AttributeError and the import
  // fails.
  for (const auto& [field, doc] : field_docs) type.attr(field).attr("__doc__") = doc;
  // The module attribute takes a reference of its own. The local's reference then goes to
  // line_result_type, so the type survives even if Python code deletes or rebinds
  // motorcal.LineResult.
  m.attr("LineResult") = type;
  // Kept for the module's lifetime (and the interpreter's: never released).
  line_result_type = type.release();

  m.def(
      "perspective_transform",
      [](const ArrayArg& src, const ArrayArg& dst) {
        // Passing 4 makes points_vector raise a ValueError naming src or dst for any other number
        // of points, before the solve starts.
        const std::vector<SPosition2D> s = points_vector(src.obj, "src", 4);
        const std::vector<SPosition2D> d = points_vector(dst.obj, "dst", 4);
        // A new record already holds the identity matrix, which would pass for a real answer, so
        // success is judged by the return value and not by the coefficients.
        SCalibrateResult record;
        if (!CMotorCalibrator::CalculatePerspectiveTransform(s, d, record))
          throw_value_error(
              "no unique perspective transform: the points are coincident, collinear or not "
              "finite, or the transform would send the source origin to infinity");
        py::array_t<double> h({py::ssize_t{3}, py::ssize_t{3}});
        // Both sides are row-major, so a flat copy is enough: coefficient[k] lands in row k / 3,
        // column k % 3, and coefficient[5] becomes H[1, 2].
        std::copy(record.coefficient, record.coefficient + 9, h.mutable_data());
        return h;
      },
      py::arg("src"), py::arg("dst"), kPerspectiveDoc);

  m.def(
      "three_point",
      [](const ArrayArg& p0, const ArrayArg& p1, const ArrayArg& p2) {
        // A braced list is evaluated from left to right, so when several arguments are bad the
        // error names the first of them.
        const std::vector<SPosition2D> points = {
            point_value(p0.obj, "p0"), point_value(p1.obj, "p1"), point_value(p2.obj, "p2")};
        // A calculator local to the call keeps three_point free of state shared between calls.
        CMotorCalculator calc;
        calc.SetDesignPosition(points);  // required, never read
        calc.SetMotorPosition(points);
        // Both sets hold exactly three points here, the count that calculation requires.
        calc.CalculateResult();
        return line_result(*calc.GetCalculateResult());
      },
      py::arg("p0"), py::arg("p1"), py::arg("p2"), kThreePointDoc);

  py::class_<Calculator> cls(m, "Calculator", kCalculatorDoc);
  // Copying still works with pickling refused, because the copy module tries __copy__ and
  // __deepcopy__ before it falls back to __reduce_ex__.
  refuse_pickling(cls, "Calculator");
  cls.def(py::init<int>(), py::arg("index") = -1,
          "Creates a calculator without points and with a zero record.")
      .def_readonly("index", &Calculator::index, "The index given at construction.")
      .def_property_readonly(
          "design", [](Calculator& self) { return points_copy(*self.calc.GetDesignPosition()); },
          "The design points as a read-only (n, 2) float64 array (a snapshot copy).")
      .def_property_readonly(
          "motor", [](Calculator& self) { return points_copy(*self.calc.GetMotorPosition()); },
          "The motor points as a read-only (n, 2) float64 array (a snapshot copy).")
      .def_property_readonly(
          "result", [](Calculator& self) { return line_result(*self.calc.GetCalculateResult()); },
          "The LineResult of the last successful calculate(); all zeros before.")
      .def(
          "set_design",
          [](Calculator& self, const ArrayArg& points) {
            // The conversion finishes before the setter runs, so a bad argument raises and leaves
            // the old design points in place. Any number of points is accepted here; the count is
            // tested only by calculate.
            self.calc.SetDesignPosition(points_vector(points.obj, "points"));
          },
          py::arg("points"),
          "Replaces the design points with an (n, 2) array-like; calculate() needs n == 3.")
      .def(
          "set_motor",
          [](Calculator& self, const ArrayArg& points) {
            // As in set_design, a failed conversion leaves the stored motor points as they were.
            self.calc.SetMotorPosition(points_vector(points.obj, "points"));
          },
          py::arg("points"),
          "Replaces the motor points with an (n, 2) array-like; calculate() reads points 0, 1, "
          "2 and needs n == 3.")
      .def("calculate", &calculate_lines,
           "Computes the lines through motor points 0, 1, 2 and returns the LineResult (also "
           "kept as result). Raises ValueError, keeping the previous result, unless both point "
           "sets hold exactly three points.")
      .def(
          "reset", [](Calculator& self) { self.calc.Reset(); },
          "Empties both point sets and zeroes the result; keeps the index.")
      .def("__repr__",
           [](Calculator& self) {
             // A newly made Calculator() reads index=-1 design=0 points motor=0 points.
             return "<motorcal.Calculator index=" + std::to_string(self.index) +
                    " design=" + std::to_string(self.calc.GetDesignPosition()->size()) +
                    " points motor=" + std::to_string(self.calc.GetMotorPosition()->size()) +
                    " points>";
           })
      .def(
          "__copy__", [](const Calculator& self) { return Calculator(self); },
          "An independent copy.")
      .def(
          "__deepcopy__",
          [](const Calculator& self, const py::handle&) { return Calculator(self); },
          py::arg("memo"), "An independent copy, as __copy__.");
}

}  // namespace motorcal_python
