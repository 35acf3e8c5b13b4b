// A small SVG writer of our own: a canvas with axes, limit bands, points,
// bars, cells and labels, and one function per kind of plot built on it
// (values over an axis against their band, bars against a limit, a grid of
// cells). Pages that show runs or many runs draw their pictures with it.
//
// Every text goes through Escape, so a name from a board, a person or a file
// never becomes markup. The output is well-formed XML, so it stands alone or
// inline in an HTML page, and scales to its container through its viewBox.
// Colours are attributes, not classes, so a plot looks the same anywhere; the
// classes ("pt", "bar", "cell", "fail", "band", "tick") are there for style
// sheets and for tests that read the picture back.
//
// Thread use: plain functions and values; any thread.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltro::results::svg {

constexpr double kOpen = std::numeric_limits<double>::quiet_NaN();

// & < > " ' as entities; control bytes, bytes that are not UTF-8 and the
// characters XML refuses (U+FFFE, U+FFFF) as \xNN, one per byte.
std::string Escape(std::string_view text);
// The same for preformatted text: CR LF and LF end lines and tabs stay.
std::string EscapeLines(std::string_view text);

// A value for a label: at most `digits` significant digits, no exponent for
// everyday magnitudes, no trailing zeros; "NaN" for a value never read.
std::string NumberLabel(double value, int digits = 4);

// A linear map from values onto pixels (pixelLow may lie above pixelHigh, as
// on a y axis that grows upwards).
struct Scale {
    double low = 0.0;
    double high = 1.0;
    double pixelLow = 0.0;
    double pixelHigh = 1.0;

    double operator()(double value) const;
    double Invert(double pixel) const;
};

// Round values (1, 2 or 5 times a power of ten) from low to high, about
// `count` of them.
std::vector<double> Ticks(double low, double high, int count);

// The range a value axis shows: every finite value and bound, with a margin,
// widened to round tick values. A single value gets a range around it.
std::pair<double, double> FitRange(const std::vector<double>& values, int ticks = 4);

enum class Anchor { kStart, kMiddle, kEnd };

// One drawn thing a reader may ask about: a point, a bar or a cell.
struct Mark {
    double value = 0.0;
    bool fail = false;   // out of its limits: red, and labelled with its value
    std::string id;      // element id, for links to it; empty: none
    std::string title;   // the tooltip; empty: none
    std::string text;    // written inside a cell; unused by points and bars
    bool empty = false;  // a cell with nothing read
};

// The low-level canvas: elements in the order they are added.
class Canvas {
  public:
    // `label` names the picture for readers that cannot see it.
    Canvas(double width, double height, std::string_view cssClass, std::string_view label);

    // An attribute data-NAME="value" on the <svg> element.
    void Data(std::string_view name, std::string_view value);

    // A group whose attributes (fill, stroke, ...) its children inherit;
    // `attributes` is markup such as ` fill="#455a64"`, made by the caller.
    void BeginGroup(std::string_view cssClass, std::string_view attributes);
    void EndGroup();

    // A limit band: the area where readings pass; `outlined` for narrow ones.
    void Band(double x, double y, double width, double height, bool outlined = false);
    void Line(double x1, double y1, double x2, double y2, std::string_view cssClass,
              std::string_view stroke, bool dashed = false);
    void Polyline(const std::vector<std::pair<double, double>>& points);
    // A point takes its group's fill unless it failed; a cell takes its
    // group's fill and stroke unless it failed or is empty.
    void Point(double x, double y, const Mark& mark);
    void Bar(double x, double y, double width, double height, const Mark& mark);
    void Cell(double x, double y, double width, double height, const Mark& mark);
    void Label(double x, double y, std::string_view text, Anchor anchor = Anchor::kStart,
               std::string_view cssClass = "label", double size = 11, bool bold = false);
    // The value label beside an out-of-limit mark, kept inside the canvas.
    void FailLabel(double x, double y, std::string_view text);

    // Axes on a plot area [left, right] x [top, bottom]; ticks carry their
    // value in data-value so a reader can map positions back to values.
    void YAxis(const Scale& scale, double left, double right, const std::vector<double>& ticks,
               std::string_view title);
    void XAxis(const Scale& scale, double top, double bottom,
               const std::vector<std::pair<double, std::string>>& ticks, std::string_view title);

    double width() const { return width_; }
    double height() const { return height_; }

    std::string Finish();

  private:
    double width_;
    double height_;
    std::string open_;
    std::string body_;
};

// Values over an axis (cycles, channels, runs) against their limit band.
struct SeriesPlot {
    std::string title;   // drawn at the top left
    std::string label;   // for readers that cannot see it; default the title
    std::string xTitle;  // "cycle"
    std::string yTitle;  // the unit: "V"
    double width = 320;
    double height = 170;
    std::vector<double> x;
    std::vector<Mark> points;
    // One band for every point, or one per point (then `bands` is as long as
    // `points`); a NaN bound is open.
    double low = kOpen;
    double high = kOpen;
    std::vector<std::pair<double, double>> bands;
    // Horizontal reference lines (a mean, a control limit) with their labels.
    struct Reference {
        double value;
        std::string label;
    };
    std::vector<Reference> references;
    bool joined = false;  // a line through the points, in order
    // x ticks: every integer x when empty and there are few, else round values.
    std::vector<std::pair<double, std::string>> xTicks;
    std::vector<std::pair<std::string, std::string>> data;  // data-* on <svg>
};
std::string DrawSeries(const SeriesPlot& plot);

// One bar per category against an upper limit.
struct BarPlot {
    std::string title;
    std::string label;
    std::string xTitle;
    std::string yTitle;
    double width = 640;
    double height = 170;
    std::vector<std::string> categories;  // under each bar; every label shown if it fits
    std::vector<Mark> bars;
    double limit = kOpen;  // a dashed line; bars above it should be marked fail
    std::vector<std::pair<std::string, std::string>> data;
};
std::string DrawBars(const BarPlot& plot);

// A grid of cells, rows by columns, each a Mark (its text inside, red when it failed).
struct CellGrid {
    std::string title;
    std::string label;
    std::vector<std::string> rows;
    std::vector<std::string> columns;      // column labels; an empty one is not drawn
    std::vector<std::vector<Mark>> cells;  // [row][column]
    double cellWidth = 14;
    double cellHeight = 14;
    double rowLabelWidth = 110;
    std::vector<std::pair<std::string, std::string>> data;
};
std::string DrawCells(const CellGrid& grid);

}  // namespace veltro::results::svg
