// motorcal correct: corrects a stream of points with a result file.
#include <motorcal/motorcal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "input_file.h"
#include "line_reader.h"
#include "number_io.h"
#include "output_file.h"
#include "point_stream.h"
#include "progress.h"

namespace motorcal::tool {
namespace {

// Points corrected per batch call, and the most line text held meanwhile.
constexpr std::size_t kChunkPoints = 4096;
// The limit is tested after a line is added, so the held text can pass 1,048,576 bytes by up to
// one line. It bounds chunks made of comments or bad lines, which add nothing to the point count.
constexpr std::size_t kChunkBytes = 1u << 20;
// Bad lines reported one by one on standard error; the rest are counted.
constexpr std::uint64_t kMaxLineMessages = 100;

// Goes after the whole input line, extra columns included: "5 6 A" comes out as "5 6 A # outside".
constexpr std::string_view kOutsideMarker = " # outside";

// Filled by the command line parser through references taken in setup, then read by run_correct.
// Exactly one of forward and backward is non-empty by then, and that one gives the direction.
struct CorrectOptions {
  std::string forward;
  std::string backward;
  std::vector<std::string> inputs;
  std::optional<std::string> input_string;
  std::string output;
  // Stays -1 unless -d is given, and the range check on -d begins at 0, so -1 can stand for the
  // shortest exact digits.
  int decimals = -1;
  bool strict = false;
  std::string outside = "pass";  // pass, clamp or extrapolate
};

// Any name but clamp and extrapolate gives pass; the IsMember check in setup keeps misspelt names
// from ending up there.
int outside_mode(const std::string& name) {
  return name == "clamp"         ? kCorrectOutsideClamp
         : name == "extrapolate" ? kCorrectOutsideExtrapolate
                                 : kCorrectOutsidePass;
}

// Lines waiting for their batch of points to be corrected.
class Chunk {
 public:
  // Text and bad entries have no coordinates; each point entry belongs to the next element of
  // points_, in order.
  enum class Kind { text, bad, point };

  // Must be tested after every add, with a flush when true: that keeps points_ within the
  // kChunkPoints flags of found_.
  bool full() const { return points_.size() >= kChunkPoints || arena_.size() >= kChunkBytes; }
  bool empty() const { return entries_.empty(); }

  void add_text(std::string_view line) { push(Kind::text, 0, line, {}); }
  // Holds the reason, not the input line, so the output gets the reason in the line's place.
  void add_bad(std::uint64_t line_number, std::string_view message) {
    push(Kind::bad, line_number, message, {});
  }
  void add_point(std::uint64_t line_number, std::string_view line, const PointLine& point) {
    push(Kind::point, line_number, line, point);
    points_.push_back({point.x, point.y});
  }

  // The figures of one flush; first_outside_line means something only when outside is above zero.
  struct Counts {
    std::uint64_t points = 0;
    std::uint64_t outside = 0;
    std::uint64_t first_outside_line = 0;
  };

  // Corrects the held points with one batch call and writes every held line
  // in order. Under pass a point outside is written unchanged and marked;
  // under clamp and extrapolate it is written corrected by the rule.
  Counts flush(const COutsideCorrector& corrector, bool pass, int decimals, Output& out) {
    Counts counts;
    const std::span<SPosition2D> points(points_);
    const std::span<bool> found(found_.get(), points_.size());
    // The points are overwritten in place, so from here on the original coordinates survive only
    // as text in the arena. A chunk of comments and bad lines alone makes no call.
    if (!points.empty()) corrector.Correct(points, found);
    std::string text;
    std::size_t p = 0;
    for (const Entry& e : entries_) {
      const std::string_view line(arena_.data() + e.begin, e.length);
      switch (e.kind) {
        case Kind::text:
          text.append(line);
          break;
        case Kind::bad:
          text += "# line " + std::to_string(e.line_number) + ": ";
          text.append(line);
          break;
        case Kind::point:
          ++counts.points;
          if (!found[p] && counts.outside++ == 0) counts.first_outside_line = e.line_number;
          // Only the two numbers are replaced; the text before, between and after them is copied
          // from the input, which keeps its separator and further columns.
          if (found[p] || !pass) {
            text.append(line.substr(0, e.prefix));
            append_number(text, points[p].x, decimals);
            text.append(line.substr(e.separator_begin, e.separator_length));
            append_number(text, points[p].y, decimals);
            text.append(line.substr(e.tail_begin));
          } else {
            text.append(line);
            text += kOutsideMarker;
          }
          // Advances for point entries alone, found or not, because points and found have no
          // places for text and bad lines.
          ++p;
          break;
      }
      text += '\n';
    }
    out.write(text);
    // Pushes each batch out at once, so a program that sends points and waits for the answers gets
    // them before more input is read.
    out.flush();
    // The three are emptied together: entries hold offsets into arena_ and match points_ by
    // position.
    entries_.clear();
    arena_.clear();
    points_.clear();
    return counts;
  }

 private:
  // Keeps offsets, not views, because arena_ may move its buffer as it grows. The last four fields
  // stay zero for text and bad lines.
  struct Entry {
    Kind kind;
    std::uint64_t line_number;
    std::size_t begin;
    std::size_t length;
    std::size_t prefix;  // offsets below are relative to begin
    std::size_t separator_begin;
    std::size_t separator_length;
    std::size_t tail_begin;
  };

  void push(Kind kind, std::uint64_t line_number, std::string_view line, const PointLine& point) {
    Entry e{kind, line_number, arena_.size(), line.size(), 0, 0, 0, 0};
    if (kind == Kind::point) {
      // Valid only for parts that are views into line itself. If "10, 20 A" is split with
      // separator ", " and tail " A", separator_begin is 2, separator_length 2 and tail_begin 6.
      const auto offset = [&](std::string_view part) {
        return static_cast<std::size_t>(part.data() - line.data());
      };
      e.prefix = point.prefix.size();
      e.separator_begin = offset(point.separator);
      e.separator_length = point.separator.size();
      e.tail_begin = offset(point.tail);
    }
    // Must follow the making of e, which took the arena's size before the append as the start of
    // this text.
    arena_.append(line);
    entries_.push_back(e);
  }

  std::vector<Entry> entries_;
  std::string arena_;
  std::vector<SPosition2D> points_;
  // The batch calls' found flags; a chunk never holds more than
  // kChunkPoints points.
  std::unique_ptr<bool[]> found_ = std::make_unique<bool[]>(kChunkPoints);
};

// Sums over all sources of a run; run_correct builds the closing messages and the exit status from
// them.
struct StreamTotals {
  std::uint64_t points = 0;
  std::uint64_t outside = 0;
  std::string first_outside;  // "source:line"
  std::uint64_t bad = 0;
  bool read_failed = false;
};

// Sorts lines into the chunk, flushes it when full and adds up the totals. A chunk holds lines of
// one source at a time, so the caller must flush before it moves to the next.
class Corrector {
 public:
  // The options and the output are kept by reference and must outlive this object. A null progress
  // means no display.
  Corrector(CMotorCalibrator& calibrator, const CorrectOptions& options, Output& out,
            Progress* progress)
      : corrector_(calibrator, options.forward.empty() ? kCorrectBackward : kCorrectForward,
                   outside_mode(options.outside)),
        options_(options),
        pass_(outside_mode(options.outside) == kCorrectOutsidePass),
        out_(out),
        progress_(progress) {}

  // One line of the named source.
  void line(const std::string& source, std::uint64_t line_number, std::string_view text) {
    // Taken off before parsing, so it reaches neither the last column nor the output, whose lines
    // end in '\n' alone.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    PointLine point;
    const PointLineStatus status = parse_point_line(text, point);
    switch (status) {
      case PointLineStatus::pass_through:
        chunk_.add_text(text);
        break;
      case PointLineStatus::point:
        chunk_.add_point(line_number, text, point);
        break;
      default:
        bad_line(source, line_number, point_line_error(status, point));
        break;
    }
    if (chunk_.full()) flush(source);
  }

  // A line that is not a point: marked in the output, reported on standard
  // error.
  void bad_line(const std::string& source, std::uint64_t line_number, const std::string& reason) {
    chunk_.add_bad(line_number, reason);
    // The first 100 bad lines are reported, the 101st gives the closing notice and later ones are
    // silent; each is still marked in the output and counted.
    if (++totals_.bad <= kMaxLineMessages)
      print_error(source + ":" + std::to_string(line_number) + ": " + reason);
    else if (totals_.bad == kMaxLineMessages + 1)
      print_error("further bad lines are marked in the output only");
    if (chunk_.full()) flush(source);
  }

  // Corrects and writes what is held; called before input would block.
  void flush(const std::string& source) {
    if (chunk_.empty()) return;
    const Chunk::Counts counts = chunk_.flush(corrector_, pass_, options_.decimals, out_);
    totals_.points += counts.points;
    // Must run before the totals are increased: a zero there shows that no earlier flush had a
    // point outside.
    if (counts.outside > 0 && totals_.outside == 0)
      totals_.first_outside = source + ":" + std::to_string(counts.first_outside_line);
    totals_.outside += counts.outside;
    if (progress_ != nullptr) progress_->add(counts.points);
  }

  StreamTotals& totals() { return totals_; }

 private:
  COutsideCorrector corrector_;
  const CorrectOptions& options_;
  bool pass_;
  Output& out_;
  Progress* progress_;
  Chunk chunk_;
  StreamTotals totals_;
};

// The calibration is loaded before the output is opened, so a result file that fails to load ends
// the run with the output untouched.
int run_correct(const CorrectOptions& o) {
  const bool forward = !o.forward.empty();
  const std::string& path = forward ? o.forward : o.backward;
  CMotorCalibrator calibrator;
  if (!load_result_file(path, forward, calibrator, "points in them are not corrected"))
    return kExitFailure;

  Output out;
  if (!out.open(o.output)) return kExitFailure;

  std::vector<std::string> inputs = o.inputs;
  // With --input-string the list stays empty, and the loop over inputs below does nothing.
  if (inputs.empty() && !o.input_string) inputs.push_back("-");
  // Points typed at a terminal get no progress display, which would mix with the typing and the
  // answers.
  const bool interactive =
      std::find(inputs.begin(), inputs.end(), "-") != inputs.end() && ::isatty(STDIN_FILENO) == 1;
  std::optional<Progress> progress;
  if (!interactive) progress.emplace("correcting", "points");
  Corrector corrector(calibrator, o, out, progress ? &*progress : nullptr);

  if (o.input_string) {
    const std::string source = "--input-string";
    std::string_view rest = *o.input_string;
    std::uint64_t n = 0;
    for (;;) {
      const std::size_t semicolon = rest.find(';');
      // At the last piece semicolon is npos and substr takes all that is left. "1 2;3 4;" gives
      // three lines, the third one empty and passed through.
      corrector.line(source, ++n, rest.substr(0, semicolon));
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
    corrector.flush(source);
  }
  // Inputs are streamed, never copied: a line too long to hold is skipped,
  // so that an endless input runs in bounded memory.
  const std::size_t line_limit = line_length_limit();
  const std::string too_long = "longer than " + size_text(line_limit);
  for (const std::string& input : inputs) {
    const std::string source = input == "-" ? "<stdin>" : input;
    LineReader reader(input);
    reader.set_line_limit(line_limit);
    if (!reader.ok()) {
      print_error("cannot read " + input + ": " + errno_text(reader.error()));
      // An input that cannot be opened does not stop the run; the others are still corrected and
      // the exit status becomes 1.
      corrector.totals().read_failed = true;
      continue;
    }
    std::string_view text;
    for (;;) {
      // Answer what has been read before waiting for more input.
      if (!reader.has_buffered_line()) corrector.flush(source);
      // Lines left in the chunk when input ends are written by the flush after the loop.
      if (!reader.next(text)) break;
      if (reader.too_long())
        corrector.bad_line(source, reader.line_number(), too_long);
      else
        corrector.line(source, reader.line_number(), text);
    }
    // Needed before the next source starts, since flush names the first point outside by the
    // source it is given.
    corrector.flush(source);
    if (reader.error() != 0) {
      print_error("cannot read " + source + " after line " + std::to_string(reader.line_number()) +
                  ": " + errno_text(reader.error()));
      corrector.totals().read_failed = true;
    }
  }
  // The display ends before the closing messages are printed. The corrector still has the pointer
  // to it, so no line may be fed or flushed after this.
  progress.reset();
  const bool written = out.close();

  const StreamTotals& t = corrector.totals();
  if (t.outside > 0)
    print_error(std::to_string(t.outside) + " of " + std::to_string(t.points) +
                (t.points == 1 ? " point" : " points") + " outside the calibrated cells, " +
                (o.outside == "pass" ? std::string("passed through unchanged")
                 : o.outside == "clamp"
                     ? std::string("corrected by the offset at the cells' nearest edge")
                     : std::string("corrected by the nearest cell's transform")) +
                " (first at " + t.first_outside + ")");
  if (t.bad > 0) print_error(std::to_string(t.bad) + (t.bad == 1 ? " bad line" : " bad lines"));
  // Points outside count as failure only under --strict; bad lines, read errors and a failed close
  // always do.
  const bool ok = written && !t.read_failed && t.bad == 0 && !(o.strict && t.outside > 0);
  return ok ? kExitOk : kExitFailure;
}

constexpr const char* kCorrectFooter =
    "Reads lines \"x y\" or \"x,y\" from the INPUT files, or standard input when there\n"
    "are none or for \"-\", and writes each point corrected (forward: motor to design\n"
    "coordinates; backward: design to motor coordinates). Columns after x y are\n"
    "kept, blank lines and lines starting with # are passed through, CR LF line ends\n"
    "and a UTF-8 byte-order mark are accepted. Numbers use '.' in every locale and\n"
    "are written with the shortest digits that read back exactly (or -d decimals).\n"
    "A point that lies in no calibrated cell is passed through unchanged with\n"
    "\" # outside\" appended and counted on standard error; --strict then makes the\n"
    "exit status 1. --outside says what such a point gets, as motorcal table\n"
    "does for a node outside the calibrated region: pass (the default: unchanged\n"
    "and marked), clamp (the offset at the nearest point of the region's edge)\n"
    "or extrapolate (the nearest cell's transform); with clamp and extrapolate a\n"
    "point counts as outside when no computed cell's four corners hold it, it\n"
    "is written corrected and not marked, and the count on standard error says\n"
    "how it was corrected. A line that is not a point gives \"# line N: <reason>\" in the\n"
    "output and a message on standard error; the run goes on, and the exit status\n"
    "is 1 at the end. A line longer than 1 MiB is such a line, skipped, not held.";

CommandRunner setup(CLI::App& command) {
  // Shared, because the parser writes into the options after setup has returned and the returned
  // function reads them later still.
  auto o = std::make_shared<CorrectOptions>();
  CLI::Option* forward_opt =
      command.add_option("--forward", o->forward, "Correct motor to design coordinates")
          ->type_name("FILE");
  CLI::Option* backward_opt =
      command.add_option("--backward", o->backward, "Correct design to motor coordinates")
          ->type_name("FILE");
  // Rejects both options together; that neither was given is found only by the test in the
  // returned function.
  forward_opt->excludes(backward_opt);
  command.add_option("INPUT", o->inputs, "Point files; standard input when none or \"-\"")
      ->type_name("FILE");
  CLI::Option* input_string_opt = command.add_option("--input-string", o->input_string,
                                                     "Points given directly: \"x y;x y;...\"");
  input_string_opt->type_name("TEXT");
  command.add_option("-o,--output", o->output, "Write to FILE, not standard output")
      ->type_name("FILE");
  command
      .add_option("-d,--decimals", o->decimals,
                  "Fixed decimals instead of the shortest exact digits")
      ->check(CLI::Range(0, kMaxDecimals))
      ->type_name("N");
  command.add_flag("--strict", o->strict, "Exit status 1 when a point is outside the cells");
  command
      .add_option("--outside", o->outside,
                  "What a point outside the calibrated cells gets: pass (unchanged,\n"
                  "marked; the default), clamp or extrapolate, as for motorcal table")
      ->type_name("pass|clamp|extrapolate")
      ->check(CLI::IsMember({"pass", "clamp", "extrapolate"}));
  command.footer(kCorrectFooter);
  return [o] {
    // Equal emptiness means neither file or both.
    if (o->forward.empty() == o->backward.empty())
      throw CLI::ValidationError("one of --forward FILE and --backward FILE is required");
    if (o->input_string && !o->inputs.empty())
      throw CLI::ValidationError("--input-string and INPUT files exclude each other");
    // Output over a point file is read first and replaced at the end; over
    // the calibration it would be a slip that loses the records.
    const std::string& calibration = o->forward.empty() ? o->backward : o->forward;
    refuse_clashing_outputs(
        {{"-o", o->output, "output"}},
        {{o->forward.empty() ? "--backward" : "--forward", calibration, "calibration file"}});
    return run_correct(*o);
  };
}

}  // namespace

// A const object at namespace scope has internal linkage by default; extern makes it visible to
// other source files.
extern const Command kCorrectCommand{"correct", "Correct a stream of points with a result file",
                                     setup};

}  // namespace motorcal::tool
