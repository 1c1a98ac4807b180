/*
 * Turns the option texts into a parsed table and applies it to measured marks. The settings stay
 * text until loading, so an empty string means "not given" throughout. Control runs from
 * registering the options, through the usage check once parsing is done, to load_active_table,
 * which leaves the optional empty when no path was given; compose_runs is for the case where it
 * holds a table.
 */
#include "active_table_option.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include "command.h"
#include "input_file.h"
#include "number_io.h"
#include "progress.h"

namespace motorcal::tool {
namespace {

// Follows the CLI11 validator convention: an empty string accepts the value, and other text is the
// error shown.
std::string check_scale(const std::string& text, const char* name) {
  double v = 0.0;
  return parse_number(text, v) == NumberStatus::ok && std::isfinite(v) && v != 0.0
             ? std::string()
             : std::string(name) + " must be a finite number other than 0";
}

// The parse status can be ignored because check_scale has already accepted a given text while the
// command line was parsed.
double scale_value(const std::string& text, double fallback) {
  double v = fallback;
  if (!text.empty()) parse_number(text, v);
  return v;
}

}  // namespace

void add_active_table_options(CLI::App& command, ActiveTableSettings& settings) {
  command
      .add_option("--active-table", settings.path,
                  "The marks were measured while this backward table (csv or matrix,\n"
                  "as motorcal table writes it) was active in the controller: each\n"
                  "reading becomes reading + table(reading) before anything else")
      ->type_name("FILE");
  command
      .add_option("--scale", settings.scale,
                  "With --active-table: the --scale the table was written with")
      ->type_name("K")
      ->check([](const std::string& t) { return check_scale(t, "K"); }, "K != 0");
  command
      .add_option("--node-scale", settings.node_scale,
                  "With --active-table: the --node-scale the table was written with")
      ->type_name("KN")
      ->check([](const std::string& t) { return check_scale(t, "KN"); }, "KN != 0");
}

void check_active_table_options(const ActiveTableSettings& settings) {
  if (settings.path.empty() && !(settings.scale.empty() && settings.node_scale.empty()))
    throw CLI::ValidationError(std::string(settings.scale.empty() ? "--node-scale" : "--scale") +
                               " is the active table's: it needs --active-table FILE");
}

bool load_active_table(const ActiveTableSettings& settings, std::optional<ActiveTable>& table) {
  table.reset();
  if (settings.path.empty()) return true;
  InputFile input(settings.path);
  if (!prepare_input(input)) return false;
  // Cleared so that a failed open does not report a reason left over from an earlier call.
  errno = 0;
  std::FILE* f = std::fopen(input.path().c_str(), "rb");
  if (f == nullptr) {
    print_error(with_reason("cannot read " + settings.path, errno));
    return false;
  }
  std::string text;
  char buffer[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may itself change errno.
  const int error = errno;
  std::fclose(f);
  if (failed) {
    print_error(with_reason("cannot read " + settings.path, error));
    return false;
  }
  ActiveTable parsed;
  std::string reason;
  // A K that was not given goes in as NaN, which check_scale never accepts from the user, so the
  // two cases stay distinct.
  if (!parse_active_table(text,
                          scale_value(settings.scale, std::numeric_limits<double>::quiet_NaN()),
                          scale_value(settings.node_scale, 1.0), parsed, reason)) {
    print_error(settings.path + ": " + reason);
    return false;
  }
  table = std::move(parsed);
  return true;
}

void compose_runs(const ActiveTable& table, std::vector<std::vector<SPosition2D>>& runs,
                  const std::vector<SPosition2D>& design) {
  for (std::vector<SPosition2D>& run : runs) compose_marks(table, run, design);
}

}  // namespace motorcal::tool
