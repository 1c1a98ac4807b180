// The plain calibration as a program: load both grids, CalculateCoefficient,
// save both results; calibrate_bench runs it as a process, the baseline of
// motorcal calibrate run the same way (a fresh process's heap included).
//   calibrate_plain DESIGN MOTOR FORWARD BACKWARD
#include "motorcal/motor_calibrator.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  CMotorCalibrator cal;
  if (cal.LoadDesignPosition(argv[1]) != 1 || cal.LoadMotorPosition(argv[2]) != 1) return 1;
  cal.CalculateCoefficient();
  return cal.SaveCalibrateResultF(argv[3]) == 1 && cal.SaveCalibrateResultB(argv[4]) == 1 ? 0 : 1;
}
