// The report as one self-contained HTML page: inline CSS and SVG, no
// external reference, readable without scripts, printable on A4. It is
// written from the report's JSON object, which it carries verbatim in
// <script type="application/json" id="motorcal-report">, so that the page
// shows exactly what `--json` prints; the sections of members it knows
// (between_nodes, tolerance, flagged_readings, run_drift, plate_uncertainty)
// appear whenever the JSON has them, and members it does not know are
// listed as they are.
#pragma once

#include <motorcal/motorcal.h>

#include <string>
#include <string_view>
#include <vector>

#include "report_text.h"

namespace motorcal::tool {

/// The page of a grid fit of design (row-major, fit.rows x fit.columns):
/// json is the report's JSON object (fit_report_json, with whatever members
/// the host adds), names as the text report's. The pictures are
/// fit_plot_svg's; a fit it refuses to draw says why in their place.
std::string fit_report_html(const std::vector<SPosition2D>& design, const SGridFitResult& fit,
                            const ReportNames& names, const std::string& json);

/// The page of a self-calibration of design (row-major; json:
/// selfcal_report_json's object), with selfcal_plot_svg's pictures.
std::string selfcal_report_html(const std::vector<SPosition2D>& design,
                                const SSelfCalResult& result, const SSelfCalOptions& options,
                                const SelfCalNames& names, const std::string& json);

/// The title the pictures and the page of a fit carry: "fit of MOTOR
/// against DESIGN" ("fit of 3 runs against DESIGN").
std::string fit_title(const ReportNames& names);

}  // namespace motorcal::tool
