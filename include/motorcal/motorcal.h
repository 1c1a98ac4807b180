// Umbrella header: everything a host needs.
#pragma once

#include "motorcal/compensation_table.h"
#include "motorcal/export.h"
#include "motorcal/grid_fit.h"
#include "motorcal/motor_calculator.h"
#include "motorcal/motor_calibrator.h"
#include "motorcal/outside_correction.h"
#include "motorcal/records.h"
#include "motorcal/self_calibration.h"
#include "motorcal/version.h"

/// The library's version as "MAJOR.MINOR.PATCH", as built (which may differ
/// from the MOTORCAL_VERSION_* macros the host was compiled against).
MOTORCAL_EXPORT const char* GetMotorcalVersion();
