/*
 * Builds SVG charts as strings: a series of values against x positions with allowed bands and
 * reference lines, a bar chart against a limit, and a grid of labelled cells. Each Draw function
 * gathers its values, fits a range with FitRange and Ticks, maps values to pixels through Scale
 * and appends elements to a Canvas. The Canvas keeps the svg start tag apart from the body, so
 * data- attributes can be added to the tag at any time before Finish joins the two. All text goes
 * through Escape, and numbers through Px, Exact or NumberLabel, so the output holds only
 * characters XML accepts and numbers in a repeatable form.
 */
#include "results/svg.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace veltro::results::svg {

namespace {

// The colours and font shared by the plots. kFail fills every failing point, bar, cell and fail
// label, and kBand fills the allowed bands.
constexpr const char* kInk = "#263238";
constexpr const char* kNeutral = "#455a64";
constexpr const char* kFail = "#c62828";
constexpr const char* kBand = "#c8e6c9";
constexpr const char* kAxis = "#90a4ae";
constexpr const char* kGrid = "#eceff1";
constexpr const char* kCellOk = "#dbe5ea";
constexpr const char* kBar = "#78909c";
constexpr const char* kFont = "DejaVu Sans, Arial, Helvetica, sans-serif";

// Writes a byte that may not appear in the output as the visible text \x and two upper-case hex
// digits; byte 0x1B becomes \x1B.
void AppendHex(std::string& out, unsigned char byte) {
    static const char kDigits[] = "0123456789ABCDEF";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
}

// Length of the UTF-8 sequence at `at` that XML accepts, 0 when there is none.
size_t SequenceAt(std::string_view s, size_t at) {
    // The lead byte gives the number of continuation bytes and the top bits of the code point. A
    // lone continuation byte, or a lead byte that starts no sequence, gives 0.
    const auto lead = static_cast<unsigned char>(s[at]);
    size_t extra = 0;
    uint32_t cp = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the string is refused.
    if (at + extra >= s.size()) {
        return 0;
    }
    for (size_t k = 1; k <= extra; ++k) {
        const auto c = static_cast<unsigned char>(s[at + k]);
        if ((c & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms are refused; for example, 0xC0 0xAF decodes to 0x2F, below the 0x80 minimum.
    // So are code points past U+10FFFF, surrogates, and U+FFFE and U+FFFF. The caller then hexes
    // the bytes one at a time.
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
        cp == 0xFFFF) {
        return 0;
    }
    return extra + 1;
}

// Valid UTF-8 passes through, the five XML special characters become entities, and every other
// control byte becomes \xNN text. With lines set, newline and tab pass through and a CR just
// before an LF is dropped, so CRLF becomes LF; any other CR is hexed.
std::string EscapeText(std::string_view s, bool lines) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const size_t n = SequenceAt(s, i);
            if (n == 0) {
                AppendHex(out, c);
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '\r':
                if (!(lines && i + 1 < s.size() && s[i + 1] == '\n')) {
                    AppendHex(out, c);
                }
                break;
            case '\n':
            case '\t':
                if (lines) {
                    out += static_cast<char>(c);
                } else {
                    AppendHex(out, c);
                }
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    AppendHex(out, c);
                } else {
                    out += static_cast<char>(c);
                }
                break;
        }
        ++i;
    }
    return out;
}

// Coordinates to a tenth of a pixel: small files, and far within a pixel.
std::string Px(double v) {
    // A non-finite value gives 0, so no NaN reaches an attribute. Others are rounded to one
    // decimal, a trailing .0 is dropped and -0 becomes 0: 12.04 gives 12, 12.36 gives 12.4, and
    // -0.04 gives 0.
    if (!std::isfinite(v)) {
        return "0";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    std::string s = text;
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) {
        s.resize(s.size() - 2);
    }
    if (s == "-0") {
        s = "0";
    }
    return s;
}

// A value exactly enough to read it back.
std::string Exact(double v) {
    // Tries 9, 15 and then 17 significant digits, and keeps the first text that parses back to the
    // same double; 17 digits always do for a finite double. For example, 0.1 already reads back at
    // 9 digits as 0.1.
    if (std::isnan(v)) {
        return "NaN";
    }
    char text[40];
    for (int digits : {9, 15, 17}) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v) {
            break;
        }
    }
    return text;
}

// Rounds span/count to 1, 2, 5 or 10 times a power of ten, with a count below 1 taken as 1. Span 7
// over 4 gives raw 1.75, norm 1.75, step 2. Span 0.9 over 4 gives raw 0.225, magnitude 0.1, norm
// 2.25, step 0.2.
double Step(double span, int count) {
    const double raw = span / std::max(1, count);
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double norm = raw / magnitude;
    const double factor = norm < 1.5 ? 1 : norm < 3 ? 2 : norm < 7 ? 5 : 10;
    return factor * magnitude;
}

// k steps, as the nearest double to its decimal text: 23 * 0.2 is 4.6, not
// 4.6000000000000005, so labels and data agree.
double OnStep(double k, double step) {
    // The text keeps one decimal more than the step's first significant place. Step 0.05 gives 3
    // decimals, so 7 steps print as 0.350 and parse back as 0.35. A -0 result becomes 0.
    const double raw = k * step;
    if (!std::isfinite(raw) || std::fabs(raw) >= 1e15 || !(step > 0)) {
        return raw;  // no decimals to tidy, or too many digits for the text below
    }
    const int decimals = std::clamp(static_cast<int>(-std::floor(std::log10(step))) + 1, 0, 30);
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, raw);
    const double v = std::strtod(text, nullptr);
    return v == 0 ? 0.0 : v;
}

// kStart, and any value the switch does not name, give start.
const char* AnchorWord(Anchor anchor) {
    switch (anchor) {
        case Anchor::kMiddle:
            return "middle";
        case Anchor::kEnd:
            return "end";
        case Anchor::kStart:
            break;
    }
    return "start";
}

// Builds ' name="value"' with the value escaped and the name used as given.
std::string Attr(std::string_view name, std::string_view value) {
    return " " + std::string(name) + "=\"" + Escape(value) + "\"";
}

void AppendTitle(std::string& out, const std::string& title) {
    if (!title.empty()) {
        out += "<title>" + Escape(title) + "</title>";
    }
}

// The plot area of a series or bar plot inside its canvas.
struct Area {
    double left, right, top, bottom;
};

// Margins in pixels: 48 on the left for the y tick labels, 10 on the right, 24 above for the title
// and 32 below for the x labels and title. A 400 by 200 canvas plots in x 48 to 390 and y 24 to
// 168.
Area PlotArea(double width, double height) {
    return {48.0, width - 10.0, 24.0, height - 32.0};
}

// Each pair becomes a data-name attribute on the svg start tag.
void AddData(Canvas& canvas, const std::vector<std::pair<std::string, std::string>>& data) {
    for (const auto& [name, value] : data) {
        canvas.Data(name, value);
    }
}

}  // namespace

// For attribute values and one-line text: newlines and tabs are hexed as well.
std::string Escape(std::string_view text) {
    return EscapeText(text, false);
}

// For text that may span lines: newlines and tabs are kept, and CRLF becomes LF.
std::string EscapeLines(std::string_view text) {
    return EscapeText(text, true);
}

// Whole numbers below 1e15 print without decimals or exponent; others print with `digits`
// significant digits. So 1500 gives 1500, 0.000123456 with 3 digits gives 0.000123, and -0 gives
// 0.
std::string NumberLabel(double value, int digits) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    char text[48];
    if (std::floor(value) == value && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
    }
    std::string s = text;
    return s == "-0" ? "0" : s;
}

// A linear map from low..high to pixelLow..pixelHigh. The plots give a y scale pixelLow at the
// bottom, so larger values sit higher. A range of zero width puts every value in the middle
// instead of dividing by zero.
double Scale::operator()(double value) const {
    if (high == low) {
        return (pixelLow + pixelHigh) / 2;
    }
    return pixelLow + (value - low) * (pixelHigh - pixelLow) / (high - low);
}

// The reverse map; a zero-width pixel range gives low.
double Scale::Invert(double pixel) const {
    if (pixelHigh == pixelLow) {
        return low;
    }
    return low + (pixel - pixelLow) * (high - low) / (pixelHigh - pixelLow);
}

std::vector<double> Ticks(double low, double high, int count) {
    std::vector<double> ticks;
    // Non-finite or reversed bounds give no ticks, and equal bounds give a single tick.
    if (!std::isfinite(low) || !std::isfinite(high) || high < low) {
        return ticks;
    }
    if (high == low) {
        ticks.push_back(low);
        return ticks;
    }
    const double step = Step(high - low, count);
    if (!std::isfinite(step) || !(step > 0)) {
        return ticks;
    }
    // Counted, not stepped: far from zero k + 1 may equal k, and values from
    // a file must not make a loop without end.
    const double first = std::ceil(low / step - 1e-9);
    // At most 4 * count + 4 candidates are tried, 20 for count 4. The end test's tolerance still
    // gives a tick to a high that lies on a step up to rounding, and a value not above the last
    // tick is skipped. Range 0..7 with count 4 gives 0, 2, 4, 6.
    for (int n = 0; n < 4 * std::max(count, 1) + 4; ++n) {
        const double v = OnStep(first + n, step);
        if (!(v <= high + step * 1e-9)) {
            break;
        }
        if (ticks.empty() || v > ticks.back()) {
            ticks.push_back(v);
        }
    }
    return ticks;
}

std::pair<double, double> FitRange(const std::vector<double>& values, int ticks) {
    double lo = kOpen;
    double hi = kOpen;
    for (double v : values) {
        if (!std::isfinite(v)) {
            continue;
        }
        lo = std::isnan(lo) ? v : std::min(lo, v);
        hi = std::isnan(hi) ? v : std::max(hi, v);
    }
    // When no value is finite, the range is 0 to 1.
    if (std::isnan(lo)) {
        return {0.0, 1.0};
    }
    const bool nonNegative = lo >= 0;
    // Pads by 12% of the spread on each side. A spread that is zero up to rounding is padded by
    // 10% of the value instead, or by 1 when the value is 0.
    double pad = (hi - lo) * 0.12;
    if (hi - lo <= std::fabs(hi) * 1e-9) {
        pad = lo != 0 ? std::fabs(lo) * 0.1 : 1.0;
    }
    lo -= pad;
    hi += pad;
    // Data that never goes below zero gets no negative axis from the padding: all zeros give -1..1
    // padded, then 0..1.
    if (nonNegative && lo < 0) {
        lo = 0;
    }
    // Both ends then widen outward to whole steps. Values 2..8 with 4 ticks pad to 1.28..8.72,
    // which gives step 2 and range 0..10.
    const double step = Step(hi - lo, ticks);
    return {OnStep(std::floor(lo / step + 1e-9), step), OnStep(std::ceil(hi / step - 1e-9), step)};
}

// ---------------------------------------------------------------- Canvas ----

Canvas::Canvas(double width, double height, std::string_view cssClass, std::string_view label)
    : width_(width), height_(height) {
    // open_ is the svg start tag without its closing '>', so Data can still add attributes until
    // Finish closes it. The font and an 11 px size are set once here; Label writes a size only
    // when it differs.
    open_ = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + Px(width) + " " +
            Px(height) + "\"" + Attr("width", Px(width)) + Attr("height", Px(height)) +
            Attr("class", cssClass) + " role=\"img\"" + Attr("aria-label", label) +
            Attr("font-family", kFont) + Attr("font-size", "11");
}

void Canvas::Data(std::string_view name, std::string_view value) {
    open_ += Attr("data-" + std::string(name), value);
}

// attributes is appended as given, so it must already be escaped and start with a space. Each
// BeginGroup needs an EndGroup before Finish.
void Canvas::BeginGroup(std::string_view cssClass, std::string_view attributes) {
    body_ += "<g" + Attr("class", cssClass);
    body_ += attributes;
    body_ += ">";
}

void Canvas::EndGroup() {
    body_ += "</g>";
}

// Width never drops below 0 and height never below 1.5 px, so a band whose low equals its high
// still shows as a thin strip. Outlined bands also get a stroke.
void Canvas::Band(double x, double y, double width, double height, bool outlined) {
    body_ += "<rect class=\"band\" x=\"" + Px(x) + "\" y=\"" + Px(y) + "\" width=\"" +
             Px(std::max(width, 0.0)) + "\" height=\"" + Px(std::max(height, 1.5)) + "\" fill=\"" +
             kBand + "\"" + (outlined ? " stroke=\"#66bb6a\" stroke-width=\"1\"" : "") + "/>";
}

void Canvas::Line(double x1, double y1, double x2, double y2, std::string_view cssClass,
                  std::string_view stroke, bool dashed) {
    body_ += "<line" + Attr("class", cssClass) + " x1=\"" + Px(x1) + "\" y1=\"" + Px(y1) +
             "\" x2=\"" + Px(x2) + "\" y2=\"" + Px(y2) + "\"" + Attr("stroke", stroke) +
             (dashed ? " stroke-dasharray=\"4 3\"" : "") + "/>";
}

// Fewer than two points draw no line.
void Canvas::Polyline(const std::vector<std::pair<double, double>>& points) {
    if (points.size() < 2) {
        return;
    }
    body_ += "<polyline class=\"trace\" fill=\"none\" stroke=\"";
    body_ += kAxis;
    body_ += "\" points=\"";
    for (size_t i = 0; i < points.size(); ++i) {
        body_ += (i == 0 ? "" : " ") + Px(points[i].first) + "," + Px(points[i].second);
    }
    body_ += "\"/>";
}

// A failing mark gets a larger radius and the fail fill, which overrides the group's fill. The
// title child is what a browser shows on hover, and data-value holds the exact value.
void Canvas::Point(double x, double y, const Mark& mark) {
    body_ += "<circle class=\"";
    body_ += mark.fail ? "pt fail" : "pt";
    body_ += "\"";
    if (!mark.id.empty()) {
        body_ += Attr("id", mark.id);
    }
    body_ += " cx=\"" + Px(x) + "\" cy=\"" + Px(y) + "\" r=\"" + (mark.fail ? "3.5" : "2.5") +
             "\"" + (mark.fail ? std::string(" fill=\"") + kFail + "\"" : std::string()) +
             " data-value=\"" + Exact(mark.value) + "\">";
    AppendTitle(body_, mark.title);
    body_ += "</circle>";
}

// The caller gives y as the top edge; a negative height is drawn as 0.
void Canvas::Bar(double x, double y, double width, double height, const Mark& mark) {
    body_ += "<rect class=\"";
    body_ += mark.fail ? "bar fail" : "bar";
    body_ += "\"";
    if (!mark.id.empty()) {
        body_ += Attr("id", mark.id);
    }
    body_ += " x=\"" + Px(x) + "\" y=\"" + Px(y) + "\" width=\"" + Px(width) + "\" height=\"" +
             Px(std::max(height, 0.0)) + "\" fill=\"" + (mark.fail ? kFail : kBar) +
             "\" data-value=\"" + Exact(mark.value) + "\">";
    AppendTitle(body_, mark.title);
    body_ += "</rect>";
}

// The rectangle is inset half a pixel and drawn one pixel smaller, which leaves a gap between
// neighbours. Empty cells get their own fill, a dashed outline and no data-value. Text is centred,
// with its baseline 4 px below the middle.
void Canvas::Cell(double x, double y, double width, double height, const Mark& mark) {
    body_ += "<g class=\"";
    body_ += mark.empty ? "cell empty" : mark.fail ? "cell fail" : "cell";
    body_ += "\"";
    if (!mark.id.empty()) {
        body_ += Attr("id", mark.id);
    }
    if (!mark.empty) {
        body_ += " data-value=\"" + Exact(mark.value) + "\"";
    }
    body_ += "><rect x=\"" + Px(x + 0.5) + "\" y=\"" + Px(y + 0.5) + "\" width=\"" + Px(width - 1) +
             "\" height=\"" + Px(height - 1) + "\"";
    if (mark.fail) {
        body_ += std::string(" fill=\"") + kFail + "\"";
    } else if (mark.empty) {
        body_ += " fill=\"#ffffff\" stroke-dasharray=\"2 2\"";
    }
    body_ += "/>";
    AppendTitle(body_, mark.title);
    if (!mark.text.empty()) {
        body_ += "<text x=\"" + Px(x + width / 2) + "\" y=\"" + Px(y + height / 2 + 4) +
                 "\" text-anchor=\"middle\" font-size=\"10\" stroke=\"none\" fill=\"" +
                 (mark.fail ? "#ffffff" : kInk) + "\">" + Escape(mark.text) + "</text>";
    }
    body_ += "</g>";
}

// Size 11 is the canvas default, so only other sizes are written.
void Canvas::Label(double x, double y, std::string_view text, Anchor anchor,
                   std::string_view cssClass, double size, bool bold) {
    body_ += "<text" + Attr("class", cssClass) + " x=\"" + Px(x) + "\" y=\"" + Px(y) +
             "\" text-anchor=\"" + AnchorWord(anchor) + "\"";
    if (size != 11) {
        body_ += " font-size=\"" + Px(size) + "\"";
    }
    if (bold) {
        body_ += " font-weight=\"bold\"";
    }
    body_ += " fill=\"";
    body_ += kInk;
    body_ += "\">" + Escape(text) + "</text>";
}

// Within 48 px of the right edge, the label goes to the left of the mark, anchored at its end;
// elsewhere it goes to the right. It sits 5 px above the mark but never above y 11, so it stays
// inside the canvas.
void Canvas::FailLabel(double x, double y, std::string_view text) {
    const bool left = x > width_ - 48;
    const double ly = std::max(y - 5, 11.0);
    body_ += "<text class=\"fail-label\" x=\"" + Px(left ? x - 5 : x + 5) + "\" y=\"" + Px(ly) +
             "\" text-anchor=\"" + (left ? "end" : "start") +
             "\" font-size=\"10\" font-weight=\"bold\" fill=\"" + kFail + "\">" + Escape(text) +
             "</text>";
}

// Each tick is a group holding a grid line across the plot, a label 4 px left of the axis with up
// to 6 significant digits, and its exact value as data-value. The title sits at x 4, 8 px above
// the axis's upper end.
void Canvas::YAxis(const Scale& scale, double left, double right, const std::vector<double>& ticks,
                   std::string_view title) {
    for (double t : ticks) {
        const double y = scale(t);
        body_ += "<g class=\"y tick\" data-value=\"" + Exact(t) + "\"><line x1=\"" + Px(left) +
                 "\" y1=\"" + Px(y) + "\" x2=\"" + Px(right) + "\" y2=\"" + Px(y) + "\" stroke=\"" +
                 kGrid + "\"/><text x=\"" + Px(left - 4) + "\" y=\"" + Px(y + 3.5) +
                 "\" text-anchor=\"end\" font-size=\"10\" fill=\"" + kInk + "\">" +
                 Escape(NumberLabel(t, 6)) + "</text></g>";
    }
    Line(left, scale.pixelLow, left, scale.pixelHigh, "axis", kAxis);
    if (!title.empty()) {
        Label(4, scale.pixelHigh - 8, title, Anchor::kStart, "axis-title", 10);
    }
}

// The caller supplies each tick's label text. Each tick gets a 3 px mark below the axis and its
// label 13 px below it; the title goes 26 px below, centred on the axis.
void Canvas::XAxis(const Scale& scale, double top, double bottom,
                   const std::vector<std::pair<double, std::string>>& ticks,
                   std::string_view title) {
    Line(scale.pixelLow, bottom, scale.pixelHigh, bottom, "axis", kAxis);
    for (const auto& [value, text] : ticks) {
        const double x = scale(value);
        body_ += "<g class=\"x tick\" data-value=\"" + Exact(value) + "\"><line x1=\"" + Px(x) +
                 "\" y1=\"" + Px(bottom) + "\" x2=\"" + Px(x) + "\" y2=\"" + Px(bottom + 3) +
                 "\" stroke=\"" + kAxis + "\"/><text x=\"" + Px(x) + "\" y=\"" + Px(bottom + 13) +
                 "\" text-anchor=\"middle\" font-size=\"10\" fill=\"" + kInk + "\">" +
                 Escape(text) + "</text></g>";
    }
    (void)top;
    if (!title.empty()) {
        Label((scale.pixelLow + scale.pixelHigh) / 2, bottom + 26, title, Anchor::kMiddle,
              "axis-title", 10);
    }
}

std::string Canvas::Finish() {
    return open_ + ">" + body_ + "</svg>";
}

// ------------------------------------------------------------ the plots ----

std::string DrawSeries(const SeriesPlot& plot) {
    // A non-empty label replaces the title as the svg's aria-label.
    Canvas canvas(plot.width, plot.height, "plot series",
                  plot.label.empty() ? plot.title : plot.label);
    AddData(canvas, plot.data);
    const Area a = PlotArea(plot.width, plot.height);

    // Point i sits at x = plot.x[i], or at i + 1 when plot.x is shorter; xMin and xMax track those
    // positions.
    std::vector<double> values;
    double xMin = kOpen;
    double xMax = kOpen;
    for (size_t i = 0; i < plot.points.size(); ++i) {
        values.push_back(plot.points[i].value);
        const double x = i < plot.x.size() ? plot.x[i] : static_cast<double>(i + 1);
        xMin = std::isnan(xMin) ? x : std::min(xMin, x);
        xMax = std::isnan(xMax) ? x : std::max(xMax, x);
    }
    // The limits, bands and references join the values, so the fitted range shows them as well as
    // the points.
    values.push_back(plot.low);
    values.push_back(plot.high);
    for (const auto& [low, high] : plot.bands) {
        values.push_back(low);
        values.push_back(high);
    }
    for (const auto& r : plot.references) {
        values.push_back(r.value);
    }
    const auto [yLow, yHigh] = FitRange(values);
    const Scale y{yLow, yHigh, a.bottom, a.top};
    // With no points, the x scale spans one unit around 1.
    if (std::isnan(xMin)) {
        xMin = 1;
        xMax = 1;
    }
    // Half a unit of margin on each side keeps the first and last points off the plot's edges.
    const Scale x{xMin - 0.5, xMax + 0.5, a.left, a.right};

    auto clampY = [&](double v) { return std::clamp(y(v), a.top, a.bottom); };
    // A NaN side leaves the band open there, so it reaches the plot's top or bottom. A band
    // thinner than 1.5 px is moved up 0.75 px, so Band's minimum height stays centred on it.
    auto bandRect = [&](double x0, double x1, double low, double high, bool outlined) {
        if (std::isnan(low) && std::isnan(high)) {
            return;
        }
        const double top = std::isnan(high) ? a.top : clampY(high);
        const double bottom = std::isnan(low) ? a.bottom : clampY(low);
        const double h = bottom - top;
        canvas.Band(x0, h < 1.5 ? top - 0.75 : top, x1 - x0, h, outlined);
    };

    canvas.YAxis(y, a.left, a.right, Ticks(yLow, yHigh, 4), plot.yTitle);
    // Either one band from low to high across the whole plot, or one outlined strip per point.
    // Each strip is at most 12 px wide, or 70% of the gap between whole x steps if that is less;
    // bands beyond the last point are not drawn.
    if (plot.bands.empty()) {
        bandRect(a.left, a.right, plot.low, plot.high, false);
    } else {
        const double halfStep = std::min(6.0, (x(xMin + 1) - x(xMin)) * 0.35);
        for (size_t i = 0; i < plot.bands.size() && i < plot.points.size(); ++i) {
            const double px = x(i < plot.x.size() ? plot.x[i] : static_cast<double>(i + 1));
            bandRect(px - halfStep, px + halfStep, plot.bands[i].first, plot.bands[i].second, true);
        }
    }
    // Non-finite references are skipped. Each other one is a dashed line across the plot, with its
    // label right-aligned just above it.
    for (const auto& r : plot.references) {
        if (std::isfinite(r.value)) {
            canvas.Line(a.left, clampY(r.value), a.right, clampY(r.value), "reference", kNeutral,
                        true);
            canvas.Label(a.right - 2, clampY(r.value) - 3, r.label, Anchor::kEnd, "reference", 9);
        }
    }

    std::vector<std::pair<double, std::string>> xTicks = plot.xTicks;
    // Without given ticks, only whole-number positions are labelled. For x 1..20, Ticks gives 5,
    // 10, 15, 20 at step 5, and since 5 lies more than 2.5 past 1, a tick at 1 is added first.
    if (xTicks.empty()) {
        for (double t : Ticks(xMin, xMax, 6)) {
            if (std::floor(t) == t) {
                xTicks.emplace_back(t, NumberLabel(t));
            }
        }
        // The first x too, unless a tick already stands close to it.
        const double step = xTicks.size() > 1 ? xTicks[1].first - xTicks[0].first : 1;
        if (xTicks.empty() || xTicks.front().first - xMin > step / 2) {
            xTicks.insert(xTicks.begin(), {xMin, NumberLabel(xMin)});
        }
    }
    canvas.XAxis(x, a.top, a.bottom, xTicks, plot.xTitle);

    std::vector<std::pair<double, double>> trace;
    for (size_t i = 0; i < plot.points.size(); ++i) {
        const double px = x(i < plot.x.size() ? plot.x[i] : static_cast<double>(i + 1));
        const double v = plot.points[i].value;
        // A value never read sits on the axis, red; it cannot be placed.
        const double py = std::isfinite(v) ? clampY(v) : a.bottom;
        trace.emplace_back(px, py);
    }
    // The line is drawn before the points, so the points sit on top of it.
    if (plot.joined) {
        canvas.Polyline(trace);
    }
    // Points take the group's fill; Point overrides it for failing ones.
    canvas.BeginGroup("points", std::string(" fill=\"") + kNeutral + "\"");
    for (size_t i = 0; i < plot.points.size(); ++i) {
        canvas.Point(trace[i].first, trace[i].second, plot.points[i]);
    }
    canvas.EndGroup();
    // Fail labels come after every point, so no later point covers them.
    for (size_t i = 0; i < plot.points.size(); ++i) {
        if (plot.points[i].fail) {
            canvas.FailLabel(trace[i].first, trace[i].second, NumberLabel(plot.points[i].value));
        }
    }
    canvas.Label(a.left, 14, plot.title, Anchor::kStart, "plot-title", 12, true);
    return canvas.Finish();
}

std::string DrawBars(const BarPlot& plot) {
    Canvas canvas(plot.width, plot.height, "plot bars",
                  plot.label.empty() ? plot.title : plot.label);
    AddData(canvas, plot.data);
    const Area a = PlotArea(plot.width, plot.height);

    // 0 and the limit join the values, so the range holds both the baseline and the limit line.
    std::vector<double> values = {0.0, plot.limit};
    for (const Mark& b : plot.bars) {
        values.push_back(b.value);
    }
    const auto [yLow, yHigh] = FitRange(values);
    const Scale y{yLow, yHigh, a.bottom, a.top};
    // At least one slot, so a plot with no bars still gets a usable x scale.
    const size_t n = std::max<size_t>(plot.bars.size(), 1);
    const double slot = (a.right - a.left) / static_cast<double>(n);
    const Scale x{0.0, static_cast<double>(n), a.left, a.right};

    canvas.YAxis(y, a.left, a.right, Ticks(yLow, yHigh, 4), plot.yTitle);
    std::vector<std::pair<double, std::string>> xTicks;
    // Every label when they fit, else every other one.
    const size_t every = slot >= 14 ? 1 : 2;
    for (size_t i = 0; i < plot.bars.size(); i += every) {
        // Labels sit at slot centres, i + 0.5, and use the category name or else the index.
        xTicks.emplace_back(static_cast<double>(i) + 0.5,
                            i < plot.categories.size() ? plot.categories[i] : NumberLabel(i));
    }
    canvas.XAxis(x, a.top, a.bottom, xTicks, plot.xTitle);
    // Bars stand on y(0); the 0 among the values keeps it inside the range.
    const double base = y(std::max(yLow, 0.0));
    for (size_t i = 0; i < plot.bars.size(); ++i) {
        const Mark& b = plot.bars[i];
        // Tops are clamped between the plot's top and the base, so a value below zero, or a
        // non-finite one, starts at the base.
        const double top = std::isfinite(b.value) ? std::clamp(y(b.value), a.top, base) : base;
        // A bar of nothing still shows, as a one-pixel stub on the axis.
        const double height = std::max(base - top, std::isfinite(b.value) ? 1.0 : 0.0);
        // Each bar takes 70% of its slot, with 15% left free on each side.
        canvas.Bar(a.left + slot * static_cast<double>(i) + slot * 0.15, base - height, slot * 0.7,
                   height, b);
    }
    // A non-finite limit draws no line and no label.
    if (std::isfinite(plot.limit)) {
        canvas.Line(a.left, y(plot.limit), a.right, y(plot.limit), "limit", kFail, true);
        canvas.Label(a.right - 2, y(plot.limit) - 3, "limit " + NumberLabel(plot.limit),
                     Anchor::kEnd, "limit-label", 9);
    }
    for (size_t i = 0; i < plot.bars.size(); ++i) {
        const Mark& b = plot.bars[i];
        if (b.fail) {
            // Fail labels are placed above the bar's clamped top, 4 px left of its centre. They
            // are drawn after all bars and the limit, so nothing covers them.
            const double top = std::isfinite(b.value) ? std::clamp(y(b.value), a.top, base) : base;
            canvas.FailLabel(a.left + slot * (static_cast<double>(i) + 0.5) - 4, top,
                             NumberLabel(b.value));
        }
    }
    canvas.Label(a.left, 14, plot.title, Anchor::kStart, "plot-title", 12, true);
    return canvas.Finish();
}

std::string DrawCells(const CellGrid& grid) {
    // The canvas size follows the grid: 22 px above for a title or 4 without, and 14 more when any
    // column has a label. Row labels 80 px wide, 5 columns of 30 and 3 rows of 20, with a title
    // and column labels, give 234 by 100.
    const double top = grid.title.empty() ? 4.0 : 22.0;
    const bool anyColumnLabel =
        std::any_of(grid.columns.begin(), grid.columns.end(), [](auto& c) { return !c.empty(); });
    const double header = anyColumnLabel ? 14.0 : 0.0;
    // Columns are the greater of the number of column labels and the longest row.
    size_t columns = grid.columns.size();
    for (const auto& row : grid.cells) {
        columns = std::max(columns, row.size());
    }
    const double width = grid.rowLabelWidth + grid.cellWidth * static_cast<double>(columns) + 4;
    const double height =
        top + header + grid.cellHeight * static_cast<double>(grid.rows.size()) + 4;
    Canvas canvas(width, height, "plot cells", grid.label.empty() ? grid.title : grid.label);
    AddData(canvas, grid.data);
    if (!grid.title.empty()) {
        canvas.Label(0, 14, grid.title, Anchor::kStart, "plot-title", 12, true);
    }
    for (size_t c = 0; c < grid.columns.size(); ++c) {
        if (!grid.columns[c].empty()) {
            canvas.Label(grid.rowLabelWidth + grid.cellWidth * (static_cast<double>(c) + 0.5),
                         top + header - 3, grid.columns[c], Anchor::kMiddle, "column", 9);
        }
    }
    for (size_t r = 0; r < grid.rows.size(); ++r) {
        const double y = top + header + grid.cellHeight * static_cast<double>(r);
        canvas.Label(grid.rowLabelWidth - 4, y + grid.cellHeight / 2 + 3.5, grid.rows[r],
                     Anchor::kEnd, "row", 10);
    }
    // Cells take their fill and stroke from this group; Cell overrides them for failing and empty
    // cells.
    canvas.BeginGroup("grid", std::string(" fill=\"") + kCellOk + "\" stroke=\"" + kAxis +
                                  "\" stroke-width=\"0.5\"");
    // Rows of cells beyond the row labels are not drawn, since the height counts only labelled
    // rows.
    for (size_t r = 0; r < grid.rows.size() && r < grid.cells.size(); ++r) {
        const double y = top + header + grid.cellHeight * static_cast<double>(r);
        for (size_t c = 0; c < grid.cells[r].size(); ++c) {
            canvas.Cell(grid.rowLabelWidth + grid.cellWidth * static_cast<double>(c), y,
                        grid.cellWidth, grid.cellHeight, grid.cells[r][c]);
        }
    }
    canvas.EndGroup();
    return canvas.Finish();
}

}  // namespace veltro::results::svg
