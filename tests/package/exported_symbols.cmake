# cmake -DLIBRARY=libmotorcal.so -DNM=nm -P this
# The shared library's dynamic symbol table holds the public interface and
# nothing else: the two classes (with their type information and virtual
# tables), the three records and the version function. Internal code
# (motorcal::detail, the key-value list, file-local helpers) stays hidden,
# and so do the standard templates the library instantiates.
foreach(_var LIBRARY NM)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "${_var} not given")
  endif()
endforeach()

execute_process(COMMAND "${NM}" -DC --defined-only "${LIBRARY}"
                OUTPUT_VARIABLE _table RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
# Square brackets ([abi:cxx11], operator[]) would upset CMake's list splitting.
string(REPLACE "[" "<" _table "${_table}")
string(REPLACE "]" ">" _table "${_table}")
string(REPLACE "\n" ";" _lines "${_table}")

set(_public "(CMotorCalibrator|CMotorCalculator|SPosition2D|SCalibrateResult|SCalculateResult|SGridFitOptions|SGridMark|SGridLinearTerms|SGridFitResult|SSelfCalOptions|SSelfCalInput|SSelfCalView|SSelfCalResult|SCompTableError|SCompTableRequest|SCompTableLayout|SCompTableBlock|SCompTableVerifyResult|CCompTableVerifier|COutsideCorrector)")
# The free functions: the grid fit's, self-calibration's and the compensation
# table's.
set(_functions "(GetMotorcalVersion|FitGrid|FitGridBetweenNodes|CheckGridMarks|GridFitErrorText|SelfCalibrate|SelfCalibrateViews|SelfCalErrorText|PlanCompTable|ComputeCompTable|CheckCompTableOffsets|CompTableWrittenOffset)")
set(_required
  "CMotorCalibrator::CalculateCoefficient()"
  "CMotorCalibrator::FCalibratePosition(double&, double&)"
  "CMotorCalculator::CalculateResult()"
  "GetMotorcalVersion()"
  "GridFitErrorText(int)"
  "SelfCalErrorText(int)"
  "SelfCalibrateViews(std::vector<SPosition2D, std::allocator<SPosition2D> > const&, int, int, std::vector<SSelfCalInput, std::allocator<SSelfCalInput> > const&, SSelfCalOptions const&, SSelfCalResult&)"
  "CompTableWrittenOffset(double, int)"
  "vtable for CMotorCalibrator"
  "vtable for CMotorCalculator")
set(_stray "")
set(_names "")
foreach(_line IN LISTS _lines)
  if(NOT _line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
    continue()
  endif()
  set(_kind "${CMAKE_MATCH_1}")
  set(_name "${CMAKE_MATCH_2}")
  list(APPEND _names "${_name}")
  if(_name MATCHES "^${_public}::"
     OR _name MATCHES "^(typeinfo|typeinfo name|vtable) for ${_public}$"
     OR _name MATCHES "^${_functions}\\(")
    continue()
  endif()
  list(APPEND _stray "  ${_kind} ${_name}")
endforeach()

foreach(_name IN LISTS _required)
  list(FIND _names "${_name}" _at)
  if(_at EQUAL -1)
    list(APPEND _stray "  missing: ${_name}")
  endif()
endforeach()

if(_stray)
  list(JOIN _stray "\n" _report)
  message(FATAL_ERROR "${LIBRARY} exports what it should not, or lacks what it should:\n"
                      "${_report}\n"
                      "Only the public classes, records and free functions are "
                      "exported (hidden visibility, MOTORCAL_EXPORT, src/motorcal.map).")
endif()
list(LENGTH _names _count)
message(STATUS "${LIBRARY}: ${_count} exported symbols, all public")
