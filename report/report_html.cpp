/*
 * Builds a self-contained HTML page for a grid fit or a self-calibration. The two public functions
 * at the end collect title, source lines, JSON text and pictures into an HtmlReport. The page
 * functions then parse that JSON back into a tree and take the figures they show from it, not from
 * the result structs, so page and JSON agree. Page appends the HTML piece by piece to one string,
 * so the order of its calls is the order on the page. The JSON text itself is embedded at the end,
 * unchanged but for escapes.
 */
#include "report_html.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <utility>

#include "fit_plot.h"
#include "markup.h"
#include "report_text.h"

namespace motorcal::tool {
namespace {

// What a page is made of.
struct HtmlReport {
  // Plain text, as are the sources: Page escapes both when it writes them. The pictures are markup
  // already and go out as they are.
  std::string title;                  // the page's heading
  std::vector<std::string> sources;   // "design  FILE", "motor  FILE", ... lines
  std::string json;                   // the report's JSON object
  std::vector<std::string> pictures;  // inline SVG elements (or a paragraph)
};

// ------------------------------------------------------------ JSON

// A parsed JSON value, members kept in their order. (A vector may hold an
// incomplete type, a pair may not: members are a struct of their own.)
struct JsonMember;

// One node of the parsed tree. Only the field that belongs to kind carries a value; the others
// keep their defaults, so find on anything but an object simply returns null.
struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0.0;
  std::string text;
  std::vector<Json> items;
  std::vector<JsonMember> members;

  const Json* find(std::string_view key) const;
  bool is_number() const { return kind == kNumber; }
};

struct JsonMember {
  std::string name;
  Json value;
};

// Searches in order, so the first of two equal keys wins. The pointer leads into this tree and is
// good only while the tree lives and is not changed.
const Json* Json::find(std::string_view key) const {
  for (const JsonMember& member : members)
    if (member.name == key) return &member.value;
  return nullptr;
}

// A recursive-descent reader of the JSON the report writes (and any other
// well-formed JSON); false on a malformed text. Depth is bounded.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}
  // Only blanks may follow the value, so "{} x" is refused. On failure out may hold the part read
  // so far; parse_or_empty throws that part away.
  bool read(Json& out) {
    if (!value(out, 0)) return false;
    blank();
    return at_ == text_.size();
  }

 private:
  void blank() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
      ++at_;
  }
  // Moves on only when the whole word matches, so value can try null, true and false in turn from
  // the same position.
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  // Expects at_ on the opening quote and leaves it after the closing one. Characters are appended
  // to out, so callers pass an empty string.
  bool string(std::string& out) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    ++at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      // The text ended right after a backslash.
      if (at_ >= text_.size()) return false;
      c = text_[at_++];
      switch (c) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          unsigned code = 0;
          if (at_ + 4 > text_.size()) return false;
          const auto r = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, code, 16);
          // All four characters must be hexadecimal digits; from_chars stops early at anything
          // else, and the escape is then refused rather than read short.
          if (r.ptr != text_.data() + at_ + 4) return false;
          at_ += 4;
          // Enough for the report's own text: the code point as UTF-8
          // (surrogate pairs as two replacement characters).
          if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;
          if (code < 0x80) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        // The quote, the backslash and the slash stand for themselves after a backslash; an
        // unknown escape is read the same way.
        default:
          out += c;
      }
    }
    // The loop also stops at the end of the text, which means that the closing quote never came.
    if (at_ >= text_.size()) return false;
    ++at_;
    return true;
  }
  // Picks the kind from the first character that is not blank and calls itself for members and
  // items with depth one higher. The outermost value has depth 0, and the limit keeps deeply
  // nested text from using up the stack.
  bool value(Json& out, int depth) {
    if (depth > 64) return false;
    blank();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') {
      out.kind = Json::kObject;
      ++at_;
      blank();
      // The empty object is settled before the loop, because the loop demands a key each time
      // round. That is also why a comma before the closing brace is refused. Arrays below work the
      // same way.
      if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
      for (;;) {
        blank();
        std::string key;
        if (!string(key)) return false;
        blank();
        // Tests the character and steps past it in one go; the size test must come first.
        if (at_ >= text_.size() || text_[at_++] != ':') return false;
        Json member;
        if (!value(member, depth + 1)) return false;
        out.members.push_back(JsonMember{std::move(key), std::move(member)});
        blank();
        if (at_ >= text_.size()) return false;
        if (text_[at_] == ',') {
          ++at_;
          continue;
        }
        if (text_[at_] == '}') return ++at_, true;
        return false;
      }
    }
    if (c == '[') {
      out.kind = Json::kArray;
      ++at_;
      blank();
      if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
      for (;;) {
        Json item;
        if (!value(item, depth + 1)) return false;
        out.items.push_back(std::move(item));
        blank();
        if (at_ >= text_.size()) return false;
        if (text_[at_] == ',') {
          ++at_;
          continue;
        }
        if (text_[at_] == ']') return ++at_, true;
        return false;
      }
    }
    if (c == '"') {
      out.kind = Json::kString;
      return string(out.text);
    }
    // Leaves kind as constructed, which is kNull, so out must be a fresh Json. The object and
    // array loops make a new one for each member and item.
    if (literal("null")) return true;
    if (literal("true")) {
      out.kind = Json::kBool;
      out.boolean = true;
      return true;
    }
    if (literal("false")) {
      out.kind = Json::kBool;
      return true;
    }
    out.kind = Json::kNumber;
    // Whatever matched nothing above must be a number. from_chars reads the shortest digits
    // written by to_chars back to the same double, so no precision is lost on the way through the
    // text.
    const auto r = std::from_chars(text_.data() + at_, text_.data() + text_.size(), out.number);
    if (r.ec != std::errc() || r.ptr == text_.data() + at_) return false;
    at_ = static_cast<std::size_t>(r.ptr - text_.data());
    return true;
  }

  // Only a view: the string handed to the constructor must outlive the reader. at_ below is the
  // index of the next unread character and does not pass the end.
  std::string_view text_;
  std::size_t at_ = 0;
};

// ------------------------------------------------------------ HTML

std::string escape(std::string_view text) { return escape_xml(text, true); }

// The JSON as it can stand inside <script>: "</" and "<!" (which can only
// occur inside strings) written with \u003c, an escape JSON reads back as
// the same character.
std::string script_safe(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t k = 0; k < json.size(); ++k) {
    // A closing script tag inside a file name would end the element early, and an opening comment
    // could change how the browser reads the rest. Any other '<' is harmless there and stays, so
    // "a<b" is unchanged.
    if (json[k] == '<' && k + 1 < json.size() && (json[k + 1] == '/' || json[k + 1] == '!'))
      out += "\\u003c";
    else
      out += json[k];
  }
  return out;
}

// A figure as the text report writes it, with a proper minus sign; "–"
// for null.
std::string fig(const Json* v) {
  // An absent key, a null and a value of another kind look the same here, so callers can pass the
  // result of a lookup without testing it.
  if (!v || !v->is_number()) return "\xE2\x80\x93";
  std::string text = figure_text(v->number);
  // Replaces the one-byte hyphen with the three bytes of U+2212; only a leading sign is touched,
  // so the exponent in -5e-04 keeps its hyphen.
  if (!text.empty() && text[0] == '-') text.replace(0, 1, "\xE2\x88\x92");
  return text;
}

// Lookups that pass null on, as do item and count below. A chain such as at(at(v, "a"), "b")
// therefore ends in null, and fig turns that into a dash, when a level is absent.
const Json* at(const Json* v, std::string_view key) { return v ? v->find(key) : nullptr; }
const Json* item(const Json* v, std::size_t k) {
  return v && v->kind == Json::kArray && k < v->items.size() ? &v->items[k] : nullptr;
}
std::size_t count(const Json* v) { return v && v->kind == Json::kArray ? v->items.size() : 0; }

// Of a table of marks, and of a list of missing marks: the rest are in the
// JSON. Bounded so that the page prints to four A4 pages whatever the plate.
constexpr std::size_t kMaxRows = 30;
constexpr std::size_t kMaxListed = 150;

// Collects the page in out_. head comes first and leaves the header element open for the facts,
// verdict and warning; the page function closes it. Each section needs its end_section, and finish
// comes last because it gives the text away. The report and the parsed JSON are held by reference
// and must outlive the Page.
class Page {
 public:
  Page(const HtmlReport& report, const Json& json) : report_(report), json_(json) {
    // Kept unescaped, since the places that write the unit escape it themselves; doing it here as
    // well would escape it twice.
    const Json* u = json.find("unit");
    unit_ = u && u->kind == Json::kString ? u->text : "grid units";
  }
  std::string& out() { return out_; }
  const std::string& unit() const { return unit_; }
  const Json& json() const { return json_; }

  void head() {
    out_ +=
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    out_ += escape(report_.title);
    out_ += "</title>\n<style>\n";
    out_ += kStyle;
    out_ += "</style>\n</head>\n<body>\n<header>\n<h1>";
    out_ += escape(report_.title);
    out_ += "</h1>\n";
  }
  void sources() {
    if (report_.sources.empty()) return;
    out_ += "<p class=\"sources\">";
    for (std::size_t k = 0; k < report_.sources.size(); ++k) {
      if (k > 0) out_ += "<br>";
      out_ += escape(report_.sources[k]);
    }
    out_ += "</p>\n";
  }
  // A row of the summary's key figures.
  void facts(const std::vector<std::pair<std::string, std::string>>& items) {
    // Names are escaped here but values are not: they may hold markup or text already escaped, so
    // the caller must escape any free text in them. The same holds for the values in figures and
    // the cells in marks.
    out_ += "<dl class=\"facts\">";
    for (const auto& [name, value] : items)
      out_ += "<div><dt>" + escape(name) + "</dt><dd>" + value + "</dd></div>";
    out_ += "</dl>\n";
  }
  void verdict() {
    const Json* t = json_.find("tolerance");
    // Without a tolerance object there is nothing to judge, and the page shows no verdict.
    if (!t || t->kind != Json::kObject) return;
    const Json* pass = t->find("pass");
    // Anything but a true boolean counts as a failure, so an absent or null pass can't show as
    // PASS.
    const bool passed = pass && pass->kind == Json::kBool && pass->boolean;
    out_ += std::string("<p class=\"verdict ") + (passed ? "pass" : "fail") + "\"><strong>" +
            (passed ? "PASS" : "FAIL") + "</strong> largest distance from the design (mounting " +
            "taken out) " + fig(t->find("largest")) + " " + escape(unit_);
    // The place is a [row, column] pair, and is left out unless it has exactly two entries.
    const Json* where = t->find("at");
    if (count(where) == 2)
      out_ += " at (row " + fig(item(where, 0)) + ", column " + fig(item(where, 1)) + ")";
    out_ += std::string(passed ? ", within" : ", beyond") + " the tolerance " +
            fig(t->find("limit")) + " " + escape(unit_) + "</p>\n";
  }
  void section(std::string_view heading) {
    out_ += "<section>\n<h2>" + escape(heading) + "</h2>\n";
  }
  void end_section() { out_ += "</section>\n"; }
  // A two-column table of figures.
  void figures(const std::vector<std::pair<std::string, std::string>>& rows) {
    out_ += "<table class=\"figures\">\n";
    for (const auto& [name, value] : rows)
      out_ += "<tr><th>" + escape(name) + "</th><td>" + value + "</td></tr>\n";
    out_ += "</table>\n";
  }
  // A table of marks: columns named, one row per item (at most kMaxRows).
  template <typename Row>
  void marks(std::string_view caption, const Json* list, const std::vector<std::string>& columns,
             Row row) {
    // A null list counts as empty: the heading then shows 0 and no table follows. row must return
    // its cells in the order of columns, one for each, or the cells slip under the wrong headings.
    const std::size_t n = count(list);
    out_ += "<h3>" + escape(caption) + ": " + std::to_string(n) + "</h3>\n";
    if (n == 0) return;
    out_ += "<table class=\"marks\"><tr>";
    for (const std::string& c : columns) out_ += "<th>" + escape(c) + "</th>";
    out_ += "</tr>\n";
    for (std::size_t k = 0; k < n && k < kMaxRows; ++k) {
      out_ += "<tr>";
      for (const std::string& cell : row(list->items[k])) out_ += "<td>" + cell + "</td>";
      out_ += "</tr>\n";
    }
    out_ += "</table>\n";
    // The heading gives the full count and the table stops at the limit: of 47 marks 30 are shown,
    // and the note says "and 17 more".
    if (n > kMaxRows)
      out_ += "<p class=\"note\">and " + std::to_string(n - kMaxRows) +
              " more, all in the report's JSON carried by this page</p>\n";
  }
  // Missing marks as one paragraph of "(row, column)" pairs (at most
  // kMaxListed).
  void mark_list(std::string_view caption, const Json* list) {
    const std::size_t n = count(list);
    out_ += "<h3>" + escape(caption) + ": " + std::to_string(n) + "</h3>\n";
    if (n == 0) return;
    out_ += "<p class=\"marklist\">(row, column): ";
    for (std::size_t k = 0; k < n && k < kMaxListed; ++k) {
      if (k > 0) out_ += ", ";
      out_ += "(" + fig(item(&list->items[k], 0)) + ", " + fig(item(&list->items[k], 1)) + ")";
    }
    // With 200 missing marks, 150 pairs are listed and the text ends in "and 50 more".
    if (n > kMaxListed)
      out_ += " and " + std::to_string(n - kMaxListed) +
              " more, all in the report's JSON carried by this page";
    out_ += "</p>\n";
  }
  void pictures() {
    if (report_.pictures.empty()) return;
    out_ += "<section class=\"pictures\">\n<h2>Pictures</h2>\n";
    // Written without escaping, because each entry is an SVG element or a finished paragraph.
    for (const std::string& svg : report_.pictures) out_ += "<figure>" + svg + "</figure>\n";
    out_ += "</section>\n";
  }
  // Keys the page has no section for, as their JSON (shortened).
  void others(const std::vector<std::string_view>& known) {
    // Gathered before anything is written, so that no empty section appears when every key is
    // known.
    std::string rows;
    for (const auto& [name, value] : json_.members) {
      bool listed = false;
      for (const std::string_view k : known) listed = listed || k == name;
      if (listed) continue;
      // Cut first and escaped afterwards; the other way round the cut could fall inside an entity
      // and leave broken markup.
      rows += "<tr><th>" + escape(name) + "</th><td><code>" + escape(compact(value, 600)) +
              "</code></td></tr>\n";
    }
    if (rows.empty()) return;
    section("Further figures");
    out_ += "<table class=\"figures\">\n" + rows + "</table>\n";
    end_section();
  }
  std::string finish() {
    out_ +=
        "<footer>Written by motorcal. The report's JSON (as <code>--json</code> prints it) is "
        "carried by this page in the element <code>motorcal-report</code>.</footer>\n";
    out_ += "<script type=\"application/json\" id=\"motorcal-report\">";
    // The original text is embedded, not the parsed tree, so the numbers keep all their digits. It
    // is there even when the text could not be parsed.
    out_ += script_safe(report_.json);
    out_ += "</script>\n</body>\n</html>\n";
    // out_ is a member, so a plain return would copy it. The move leaves the Page without its
    // text, and nothing may be added afterwards.
    return std::move(out_);
  }

  // value as short JSON text, cut at limit characters.
  static std::string compact(const Json& v, std::size_t limit) {
    std::string out;
    // The writer stops soon after passing the limit, not exactly at it, so the surplus is cut here
    // and an ellipsis marks the cut. Text of exactly limit bytes stays whole.
    write_compact(v, out, limit);
    if (out.size() > limit) out = out.substr(0, limit) + " \xE2\x80\xA6";
    return out;
  }

 private:
  static void write_compact(const Json& v, std::string& out, std::size_t limit) {
    // Together with the size tests in the loops this ends the walk early, so a huge array costs
    // little more than the text shown. Brackets still open are closed on the way out, and compact
    // cuts them off again.
    if (out.size() > limit) return;
    switch (v.kind) {
      case Json::kNull:
        out += "null";
        break;
      case Json::kBool:
        out += v.boolean ? "true" : "false";
        break;
      case Json::kNumber:
        out += figure_text(v.number);
        break;
      case Json::kString:
        out += '"' + v.text + '"';
        break;
      case Json::kArray:
        out += '[';
        for (std::size_t k = 0; k < v.items.size() && out.size() <= limit; ++k) {
          if (k > 0) out += ", ";
          write_compact(v.items[k], out, limit);
        }
        out += ']';
        break;
      case Json::kObject:
        out += '{';
        for (std::size_t k = 0; k < v.members.size() && out.size() <= limit; ++k) {
          if (k > 0) out += ", ";
          out += v.members[k].name + ": ";
          write_compact(v.members[k].value, out, limit);
        }
        out += '}';
        break;
    }
  }

  // The class names must match those written by Page and the page functions. pre-wrap on the
  // sources keeps their padding spaces, which HTML would otherwise fold into one. In print the
  // pictures start a new page, and sections, figures and tables are kept in one piece where the
  // browser can.
  static constexpr const char* kStyle =
      R"(body { font-family: "DejaVu Sans", Arial, sans-serif; font-size: 14px; color: #1a1a1a;
  max-width: 1320px; margin: 1.5em auto; padding: 0 1.5em; line-height: 1.4; }
h1 { font-size: 1.45em; margin: 0 0 .3em; }
h2 { font-size: 1.15em; margin: 1.2em 0 .4em; border-bottom: 1px solid #bbb; padding-bottom: .15em; }
h3 { font-size: 1em; margin: .8em 0 .3em; }
.sources { white-space: pre-wrap; font-family: "DejaVu Sans Mono", monospace; font-size: .85em; color: #444; margin: .2em 0 .6em; }
dl.facts { display: flex; flex-wrap: wrap; gap: .4em 2.2em; margin: .6em 0; }
dl.facts div { min-width: 8em; }
dt { font-size: .8em; color: #555; text-transform: uppercase; letter-spacing: .04em; }
dd { margin: 0; font-size: 1.1em; font-weight: bold; }
.verdict { font-size: 1.1em; padding: .5em .8em; border-radius: 4px; margin: .6em 0; }
.verdict.pass { background: #e3f4e1; border: 2px solid #2e8b2e; }
.verdict.fail { background: #fbe3e1; border: 2px solid #c0281e; }
.warning { background: #fff4d6; border: 2px solid #d99a00; padding: .5em .8em; border-radius: 4px; }
.columns { display: flex; flex-wrap: wrap; gap: 0 3em; }
.columns > section { flex: 1 1 26em; }
table { border-collapse: collapse; margin: .2em 0 .6em; }
th, td { padding: .12em .7em .12em 0; text-align: left; vertical-align: top; }
table.figures th { font-weight: normal; color: #444; padding-right: 1.5em; }
table.marks th { border-bottom: 1px solid #999; font-weight: bold; }
table.marks td { font-variant-numeric: tabular-nums; }
.marklist { font-size: .9em; font-variant-numeric: tabular-nums; }
.note, footer { color: #555; font-size: .85em; }
footer { margin-top: 2em; border-top: 1px solid #ccc; padding-top: .4em; }
figure { margin: .5em 0; }
figure svg { width: 100%; height: auto; max-width: 1300px; }
code { font-size: .9em; word-break: break-all; }
@page { size: A4; margin: 12mm; }
@media print {
  body { font-size: 9.5pt; max-width: none; margin: 0; padding: 0; }
  h2 { break-after: avoid; }
  section, figure, table { break-inside: avoid; }
  .pictures { break-before: page; }
  figure svg { max-height: 125mm; }
}
)";

  const HtmlReport& report_;
  const Json& json_;
  std::string unit_;
  std::string out_;
};

std::string mark_cell(const Json& mark, std::string_view key) { return fig(mark.find(key)); }

// An empty unit is passed where the column heading already names it. A pair that is null or too
// short gives dashes.
std::string pair_text(const Json* pair, std::string_view unit) {
  return fig(item(pair, 0)) + ", " + fig(item(pair, 1)) + " " + escape(unit);
}

// The linear terms' rows, and the units warning when a scale is beyond 10 %.
std::vector<std::pair<std::string, std::string>> linear_rows(const Json* linear,
                                                             std::string_view unit) {
  // The labels are plain text and the values finished HTML, as figures expects. If linear is null
  // the rows are all still there, with dashes for figures.
  return {{"offset x, y", pair_text(at(linear, "offset"), unit)},
          {"rotation", fig(at(linear, "rotation_urad")) + " \xC2\xB5rad"},
          {"scale x", fig(at(linear, "scale_x_ppm")) + " ppm"},
          {"scale y", fig(at(linear, "scale_y_ppm")) + " ppm"},
          {"orthogonality",
           fig(at(linear, "orthogonality_urad")) + " \xC2\xB5rad (positive: axes close in)"}};
}

void units_warning(Page& page, const Json* linear) {
  SGridLinearTerms terms;
  const Json* sx = at(linear, "scale_x_ppm");
  const Json* sy = at(linear, "scale_y_ppm");
  // The terms are rebuilt from the JSON so that unit_mismatch_text decides here too. A scale that
  // is absent or null counts as 0 ppm, that is, no deviation from the nominal scale.
  terms.scaleXPpm = sx && sx->is_number() ? sx->number : 0.0;
  terms.scaleYPpm = sy && sy->is_number() ? sy->number : 0.0;
  const std::string text = unit_mismatch_text(terms);
  if (!text.empty()) page.out() += "<p class=\"warning\">" + escape(text) + "</p>\n";
}

std::string with_unit(const Json* v, std::string_view unit) { return fig(v) + " " + escape(unit); }

std::string max_rms(const Json* v, std::string_view unit) {
  return "largest " + fig(at(v, "max")) + ", RMS " + fig(at(v, "rms")) + " " + escape(unit);
}

Json parse_or_empty(const std::string& text) {
  Json json;
  JsonReader reader(text);
  // Also drops a half-read tree. With the empty value every lookup gives null, so the page still
  // comes out, with dashes and zero counts in place of figures.
  if (!reader.read(json) || json.kind != Json::kObject) json = Json{};
  return json;
}

// Lays out the fit page: facts, verdict and units warning in the header, two sections side by
// side, then the marks, the pictures and the keys not yet shown. json is declared before page
// because page refers to it.
std::string fit_page(const HtmlReport& report) {
  const Json json = parse_or_empty(report.json);
  Page page(report, json);
  const std::string& u = page.unit();
  page.head();
  page.sources();
  const Json* runs = json.find("runs");
  // count gives 0 for an absent list, so the facts show 0 and not a dash.
  const std::size_t missing = count(json.find("missing"));
  const std::size_t flagged = count(json.find("flagged"));
  page.facts(
      {{"plate", fig(json.find("rows")) + " \xC3\x97 " + fig(json.find("columns")) + " marks"},
       {"runs", fig(runs)},
       {"unit", escape(u)},
       {"missing", std::to_string(missing)},
       {"flagged", std::to_string(flagged)},
       {"noise", with_unit(json.find("noise_estimate"), u)}});
  page.verdict();
  units_warning(page, json.find("linear"));
  page.out() += "</header>\n<div class=\"columns\">\n";

  page.section("Linear terms");
  page.figures(linear_rows(json.find("linear"), u));
  page.end_section();

  page.section("Noise and repeatability");
  std::vector<std::pair<std::string, std::string>> rows = {
      {"after the linear terms", max_rms(json.find("residual_after_linear"), u)},
      {"noise (one coordinate of one mark)", with_unit(json.find("noise_estimate"), u)},
  };
  const Json* repeat = json.find("repeatability");
  // The JSON has null here for a single run, which is not an object, and the row then says so in
  // words.
  rows.push_back({"repeatability (over the runs)", repeat && repeat->kind == Json::kObject
                                                       ? max_rms(repeat, u)
                                                       : std::string("one run")});
  const Json* fit = json.find("fit");
  rows.push_back({"marks minus the fitted grid", "RMS " + with_unit(at(fit, "residual_rms"), u)});
  const Json* edge = json.find("edge_step");
  rows.push_back({"edge step (raw, fitted)",
                  fig(at(edge, "raw")) + ", " + fig(at(edge, "fitted")) + " " + escape(u)});
  // An RMS that could not be computed is NaN, written as null in the JSON, so the row is left out
  // instead of showing dashes.
  if (const Json* between = json.find("between_nodes");
      at(between, "rms") && at(between, "rms")->is_number())
    rows.push_back(
        {"between the nodes (interpolation against the smooth model)", max_rms(between, u)});
  if (const Json* plate = json.find("plate_uncertainty"))
    rows.push_back({"plate uncertainty (per node)", max_rms(plate, u)});
  const Json* smoothing = at(fit, "smoothing");
  // Two numbers are worded by smoothing_weight_text, the first for x and the second for y. Any
  // other value is shown as short JSON, and an absent one as a dash. The count of 2 is tested
  // first, so the item pointers cannot be null when they are used.
  for (const char* axis : {"dx", "dy"}) {
    const Json* weights = at(smoothing, axis);
    std::string text;
    if (count(weights) == 2 && item(weights, 0)->is_number() && item(weights, 1)->is_number())
      text = escape(smoothing_weight_text(item(weights, 0)->number, "x") + ", " +
                    smoothing_weight_text(item(weights, 1)->number, "y"));
    else if (weights)
      text = escape(Page::compact(*weights, 80));
    else
      text = "\xE2\x80\x93";
    rows.push_back({std::string("smoothing of ") + axis, text});
  }
  const Json* parameters = at(fit, "effective_parameters");
  rows.push_back(
      {"effective parameters dx, dy", fig(item(parameters, 0)) + ", " + fig(item(parameters, 1))});
  rows.push_back({"outlier test", "over " + fig(json.find("outlier_threshold")) +
                                      " robust sigma and longer than " +
                                      with_unit(json.find("floor"), u)});
  page.figures(rows);
  page.end_section();
  page.out() += "</div>\n";

  page.section("Marks flagged and missing");
  page.marks("flagged marks (left out of the fit)", json.find("flagged"),
             {"row", "column", "residual dx, dy (" + u + ")"}, [&](const Json& m) {
               return std::vector<std::string>{mark_cell(m, "row"), mark_cell(m, "column"),
                                               pair_text(m.find("residual"), "")};
             });
  // The tables of single readings appear only when they have entries, unlike the flagged and
  // missing marks, whose headings stay with a count of 0.
  if (const Json* readings = json.find("flagged_readings"); count(readings) > 0)
    page.marks("flagged readings (one run's reading left out)", readings,
               {"run", "row", "column", "residual dx, dy (" + u + ")"}, [&](const Json& m) {
                 return std::vector<std::string>{mark_cell(m, "run"), mark_cell(m, "row"),
                                                 mark_cell(m, "column"),
                                                 pair_text(m.find("residual"), "")};
               });
  page.mark_list("missing marks (in every run)", json.find("missing"));
  // Shared by the two tables below, whose entries carry a run, a row and a column but no residual.
  const auto reading_row = [&](const Json& m) {
    return std::vector<std::string>{mark_cell(m, "run"), mark_cell(m, "row"),
                                    mark_cell(m, "column")};
  };
  if (const Json* readings = json.find("missing_readings"); count(readings) > 0)
    page.marks("missing readings (one run's reading missing)", readings, {"run", "row", "column"},
               reading_row);
  if (const Json* readings = json.find("placeholders"); count(readings) > 0)
    page.marks("placeholders set aside (0,0 or a point read at several marks)", readings,
               {"run", "row", "column"}, reading_row);
  if (const Json* drift = json.find("run_drift"); count(drift) > 0)
    page.marks("run drift (each run's placement against their mean)", drift,
               {"run", "offset x, y (" + u + ")", "rotation (\xC2\xB5rad)"}, [&](const Json& m) {
                 return std::vector<std::string>{mark_cell(m, "run"),
                                                 pair_text(m.find("offset"), ""),
                                                 mark_cell(m, "rotation_urad")};
               });
  page.end_section();
  page.pictures();
  // Must name each key shown above, or it appears a second time under "Further figures". A key new
  // to the JSON needs no change here to be seen: it lands in that section until it gets a place of
  // its own.
  page.others({"rows",
               "columns",
               "runs",
               "unit",
               "missing",
               "flagged",
               "linear",
               "residual_after_linear",
               "fit",
               "noise_estimate",
               "repeatability",
               "edge_step",
               "outlier_threshold",
               "floor",
               "between_nodes",
               "plate_uncertainty",
               "tolerance",
               "flagged_readings",
               "run_drift",
               "missing_readings",
               "placeholders"});
  return page.finish();
}

// The counterpart of fit_page for a self-calibration: linear terms of plate and stage side by
// side, one table row per view, and then the marks view by view.
std::string selfcal_page(const HtmlReport& report) {
  const Json json = parse_or_empty(report.json);
  Page page(report, json);
  const std::string& u = page.unit();
  page.head();
  page.sources();
  const Json* views = json.find("views");
  // A view's name as the JSON gives it ("placed", ..., "view 1", ...).
  const auto view_name = [&](std::size_t v) {
    // The index starts at 0 and the fallback name at 1, so an unnamed first view becomes "view 1".
    const Json* name = at(item(views, v), "name");
    return name && name->kind == Json::kString ? name->text : "view " + std::to_string(v + 1);
  };
  constexpr std::size_t kMaxViews = 12;  // shown; the rest are in the JSON
  page.facts({{"plate error", max_rms(json.find("plate_error"), u)},
              {"unit", escape(u)},
              {"noise", with_unit(json.find("noise_estimate"), u)},
              {"scale", [&] {
                 // Only a true boolean counts as scale from the design; an absent key reads as set
                 // by the stage.
                 const Json* s = json.find("scale_from_plate");
                 return std::string(s && s->kind == Json::kBool && s->boolean
                                        ? "from the plate's design"
                                        : "set by the stage");
               }()}});
  page.verdict();
  page.out() += "</header>\n<div class=\"columns\">\n";
  page.section("The plate's linear terms");
  page.figures(linear_rows(json.find("plate_linear"), u));
  page.end_section();
  page.section("The stage's linear terms");
  page.figures(linear_rows(json.find("stage_linear"), u));
  page.end_section();
  page.out() += "</div>\n";
  page.section("Views");
  page.out() +=
      "<table class=\"marks\"><tr><th>view</th><th>turn (\xC2\xB0)</th><th>move "
      "(columns, rows)</th><th>offset x, y (" +
      escape(u) + ")</th><th>rotation (\xC2\xB5rad)</th><th>residual RMS (" + escape(u) +
      ")</th><th>flagged</th><th>missing</th></tr>\n";
  // views is not null inside the loop, because count gives 0 for anything but an array. Flagged
  // and missing marks appear here as counts only and are listed further down.
  for (std::size_t v = 0; v < count(views) && v < kMaxViews; ++v) {
    const Json& view = views->items[v];
    const Json* move = view.find("move");
    page.out() += "<tr><td>" + escape(view_name(v)) + "</td><td>" + fig(view.find("turn_degrees")) +
                  "</td><td>" + fig(item(move, 0)) + ", " + fig(item(move, 1)) + "</td><td>" +
                  pair_text(view.find("offset"), "") + "</td><td>" +
                  fig(view.find("rotation_urad")) + "</td><td>" + fig(view.find("residual_rms")) +
                  "</td><td>" + std::to_string(count(view.find("flagged"))) + "</td><td>" +
                  std::to_string(count(view.find("missing"))) + "</td></tr>\n";
  }
  page.out() += "</table>\n";
  if (count(views) > kMaxViews)
    page.out() += "<p class=\"note\">and " + std::to_string(count(views) - kMaxViews) +
                  " more views, all in the report's JSON carried by this page</p>\n";
  std::vector<std::pair<std::string, std::string>> plate_rows;
  if (const Json* plate = json.find("plate_uncertainty"))
    plate_rows.push_back({"plate uncertainty (standard, per mark)", max_rms(plate, u)});
  if (const Json* ratio = json.find("noise_propagation_ratio"))
    plate_rows.push_back({"noise propagation ratio", fig(ratio)});
  page.figures(plate_rows);
  page.end_section();
  page.section("Marks flagged and missing");
  // The same limit as the table of views, so each view listed here has its row above.
  for (std::size_t v = 0; v < count(views) && v < kMaxViews; ++v) {
    const Json& view = views->items[v];
    page.marks(view_name(v) + ": flagged marks", view.find("flagged"),
               {"row", "column", "residual dx, dy (" + u + ")"}, [&](const Json& m) {
                 return std::vector<std::string>{mark_cell(m, "row"), mark_cell(m, "column"),
                                                 pair_text(m.find("residual"), "")};
               });
    page.mark_list(view_name(v) + ": missing marks", view.find("missing"));
  }
  page.end_section();
  page.pictures();
  // residual_rms is named although no section reads that key: the table of views already shows
  // each view's own residual RMS.
  page.others({"unit", "plate_error", "plate_linear", "stage_linear", "residual_rms",
               "noise_estimate", "scale_from_plate", "views", "plate_uncertainty",
               "noise_propagation_ratio", "tolerance"});
  return page.finish();
}

}  // namespace

std::string fit_title(const ReportNames& names) {
  // A single motor is given by its name, several only by their number, which keeps the heading
  // short.
  return "fit of " +
         (names.motors.size() == 1 ? names.motors.front()
                                   : plural(static_cast<long long>(names.motors.size()), "run")) +
         " against " + names.design;
}

// Only the pitch and the pictures come from design and fit; the other figures come from json. The
// caller must therefore pass the JSON made from this same fit, or text and pictures disagree.
std::string fit_report_html(const std::vector<SPosition2D>& design, const SGridFitResult& fit,
                            const ReportNames& names, const std::string& json) {
  HtmlReport report;
  report.title = "Grid plate report: " + fit_title(names);
  report.sources.push_back("design  " + names.design + " (pitch " + figure_text(fit.pitch) + " " +
                           unit_shown(names.unit) + ")");
  // Runs are numbered from 1, as in the JSON, so that the run column of the tables can be matched
  // to a file.
  for (std::size_t k = 0; k < names.motors.size(); ++k)
    report.sources.push_back((names.motors.size() == 1 ? std::string("motor   ")
                                                       : "run " + std::to_string(k + 1) + "   ") +
                             names.motors[k]);
  report.json = json;
  const FitPlot plot = fit_plot_svg(design, fit, fit_title(names), names.unit, false);
  // An empty svg means that no picture was made. The page is written all the same, with the error
  // as a paragraph, escaped here because pictures go out as markup.
  report.pictures.push_back(plot.svg.empty()
                                ? "<p class=\"note\">No pictures: " + escape(plot.error) + ".</p>"
                                : plot.svg);
  return fit_page(report);
}

// Works like fit_report_html: result supplies the source lines and the pictures, while the figures
// come from json, which must describe the same result.
std::string selfcal_report_html(const std::vector<SPosition2D>& design,
                                const SSelfCalResult& result, const SSelfCalOptions& options,
                                const SelfCalNames& names, const std::string& json) {
  HtmlReport report;
  report.title = "Self-calibration of the plate " + names.design;
  (void)options;
  // The 12 equals kMaxViews in selfcal_page; change both together so that the sources and the
  // table of views cover the same views.
  for (std::size_t v = 0; v < result.views.size() && v < 12; ++v) {
    const SSelfCalView& view = result.views[v];
    // names and files may be shorter than the views: a missing name becomes "view 3" for index 2,
    // and a missing file is replaced by the name.
    const std::string name =
        v < names.names.size() ? names.names[v] : "view " + std::to_string(v + 1);
    const std::string file = v < names.files.size() ? names.files[v] : name;
    report.sources.push_back(padded_label(name, 8) + file + " (turned " +
                             std::to_string(view.turnDegrees) + " degrees, moved by " +
                             plural(view.moveColumns, "column") + ", " +
                             plural(view.moveRows, "row") + ")");
  }
  report.json = json;
  const FitPlot plot =
      selfcal_plot_svg(design, result, "self-calibration of " + names.design, names.unit, false);
  report.pictures.push_back(plot.svg.empty()
                                ? "<p class=\"note\">No pictures: " + escape(plot.error) + ".</p>"
                                : plot.svg);
  return selfcal_page(report);
}

}  // namespace motorcal::tool
