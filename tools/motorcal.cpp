// motorcal: calibrates two-axis motor stages from grid files, fits and
// reports the measured marks, corrects point streams, checks and plots the
// files. A host of the library like any
// other: it uses nothing but <motorcal/motorcal.h>.
//
// This file holds the command table and main; each subcommand lives in its
// own NAME_command.cpp (see command.h).
#include <motorcal/motorcal.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "command.h"
#include "point_stream.h"
#include "progress.h"

namespace motorcal::tool {

extern const Command kDemoCommand;
extern const Command kCalibrateCommand;
extern const Command kCorrectCommand;
extern const Command kPlotCommand;
extern const Command kLinesCommand;
extern const Command kCheckCommand;
extern const Command kTableCommand;
extern const Command kReportCommand;
extern const Command kFitCommand;
extern const Command kSelfCalCommand;

namespace {

// The subcommands, in the order the help lists them.
const Command* const kCommands[] = {
    &kDemoCommand,    &kReportCommand, &kFitCommand,   &kSelfCalCommand, &kCalibrateCommand,
    &kCorrectCommand, &kPlotCommand,   &kLinesCommand, &kCheckCommand,   &kTableCommand,
};

constexpr const char* kExitStatusText =
    "Exit status: 0 when all went well; 1 when the input held bad lines or damaged\n"
    "files, a cell failed, a file could not be read or written, (correct --strict)\n"
    "a point lay outside the calibrated cells, (table) a node lay in no cell or\n"
    "past the calibrated area, (report, fit, calibrate --fit) the grid fit failed,\n"
    "(selfcal) the views did not determine plate and stage, or (calibrate\n"
    "--strict) a mark was flagged; 2 for a usage error, told in one line and\n"
    "\"run 'motorcal SUBCOMMAND --help'\"; 3 when (report --tolerance) a mark lay\n"
    "farther from its design point than the tolerance.\n"
    "Grid files hold \"nan,nan\" for a mark the measurement missed: report and fit\n"
    "fill it, calibrate leaves the cells around it failed.\n"
    "Run \"motorcal SUBCOMMAND --help\" for the details of each.";

std::string version_text() { return std::string("motorcal ") + GetMotorcalVersion(); }

int usage_error(const CLI::App& app, const CLI::ParseError& e) {
  // The innermost subcommand that was named, for the pointer to its help.
  const CLI::App* context = &app;
  for (;;) {
    const auto subs = context->get_subcommands();
    if (subs.empty()) break;
    context = subs.front();
  }
  const std::vector<std::string> rest = app.remaining();
  std::string fault;
  if (context == &app && !rest.empty() && !rest.front().empty())
    fault = (rest.front()[0] == '-' ? "unknown option \"" : "unknown subcommand \"") +
            printable(rest.front()) + "\"";
  else
    fault = e.what();
  // One line: a message of several lines is joined.
  for (std::size_t at = fault.find('\n'); at != std::string::npos; at = fault.find('\n', at)) {
    const bool last = fault.find_first_not_of(" \n", at) == std::string::npos;
    fault.replace(at, 1, last ? "" : "; ");
  }
  print_error(fault);
  const std::string command = context == &app ? "motorcal" : "motorcal " + context->get_name();
  std::fputs(("run '" + command + " --help'\n").c_str(), stderr);
  return kExitUsage;
}

// The help or the version text on standard output; exit status 1 when it
// could not be written.
int print_and_exit(const CLI::App& app, const CLI::Error& e) {
  const int status = app.exit(e);
  std::cout.flush();
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !std::cout) {
    print_error(with_reason("cannot write standard output", errno));
    return kExitFailure;
  }
  return status;
}

int run(int argc, char** argv) {
  CLI::App app{"motorcal " + std::string(GetMotorcalVersion()) +
                   ": calibration of two-axis motor stages over a measured grid",
               "motorcal"};
  app.set_version_flag("--version", version_text(), "Print the version and exit");
  app.require_subcommand(1);
  app.footer(kExitStatusText);

  std::vector<std::pair<CLI::App*, CommandRunner>> commands;
  for (const Command* command : kCommands) {
    CLI::App* sub = app.add_subcommand(command->name, command->description);
    commands.emplace_back(sub, command->setup(*sub));
  }

  try {
    app.parse(argc, argv);
    for (const auto& [sub, runner] : commands)
      if (sub->parsed()) return runner();
  } catch (const CLI::CallForHelp& e) {
    return print_and_exit(app, e);
  } catch (const CLI::CallForAllHelp& e) {
    return print_and_exit(app, e);
  } catch (const CLI::CallForVersion& e) {
    return print_and_exit(app, e);
  } catch (const CLI::ParseError& e) {
    return usage_error(app, e);
  }
  return kExitUsage;
}

}  // namespace
}  // namespace motorcal::tool

int main(int argc, char** argv) {
  // Past a file-size limit a write fails with EFBIG and is reported, rather
  // than the signal ending the run.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return motorcal::tool::run(argc, argv);
  } catch (const std::bad_alloc&) {
    motorcal::tool::print_error("out of memory");
  } catch (const std::exception& e) {
    motorcal::tool::print_error(e.what());
  }
  return motorcal::tool::kExitFailure;
}
