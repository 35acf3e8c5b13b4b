// The SVG writer: what it escapes, and whether a drawn position reads back
// as the value it stands for, read the way a person reads the plot (the
// tick labels and where their grid lines are drawn).
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page_xml.h"
#include "results/svg.h"

namespace veltro::results::svg {
namespace {

using test::AxisScale;
using test::Xml;
using test::YAxisOf;

// Each case pairs raw input with its exact expected output. The five XML special characters become
// entities, and an entity already in the input is escaped again, so "&amp;" becomes "&amp;amp;".
// Control bytes, and the byte runs the case names call lone, overlong, surrogate, cut,
// non-character or too high, come out one byte at a time as a backslash, x and two upper-case hex
// digits, as in "\x1B".
TEST(SvgEscape, TextNeverBecomesMarkup) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a & b \"c\" 'd'", "a &amp; b &quot;c&quot; &#39;d&#39;"},
        {"&amp;", "&amp;amp;"},
        {"Vcc \xC2\xB1 5 % \xE2\x80\x94 ok \xF0\x9F\x94\x8C",
         "Vcc \xC2\xB1 5 % \xE2\x80\x94 ok \xF0\x9F\x94\x8C"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"bell\a esc\x1B[31m del\x7F", "bell\\x07 esc\\x1B[31m del\\x7F"},
        {"tab\tnew\nline\r", "tab\\x09new\\x0Aline\\x0D"},
        {"latin1 caf\xE9!", "latin1 caf\\xE9!"},
        {"lone \xFF\xFE bytes", "lone \\xFF\\xFE bytes"},
        {"overlong \xC0\xAF slash", "overlong \\xC0\\xAF slash"},
        {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
        {"cut \xE2\x80", "cut \\xE2\\x80"},
        {"non-character \xEF\xBF\xBF", "non-character \\xEF\\xBF\\xBF"},
        {"too high \xF4\x90\x80\x80", "too high \\xF4\\x90\\x80\\x80"},
    };
    for (const Case& c : cases) {
        // Streaming c.in after the check labels a failure with the input that caused it.
        EXPECT_EQ(Escape(c.in), c.out) << c.in;
        // Whatever went in, the result reads as XML text.
        const Xml xml("<t>" + Escape(c.in) + "</t>");
        EXPECT_TRUE(xml.ok()) << c.in << ": " << xml.errors();
    }
}

// EscapeLines keeps layout where Escape would not. CRLF collapses to LF, and LF and tab stay
// literal. A CR with no LF after it is still shown as \x0D, and markup and other bad bytes are
// escaped as Escape does.
TEST(SvgEscape, PreformattedTextKeepsItsLines) {
    EXPECT_EQ(EscapeLines("Vcc=5.01\r\nVdd=3.30\nID=8F404515\r\n"),
              "Vcc=5.01\nVdd=3.30\nID=8F404515\n");
    EXPECT_EQ(EscapeLines("a\tb"), "a\tb");
    EXPECT_EQ(EscapeLines("lone\rcr\r"), "lone\\x0Dcr\\x0D");
    EXPECT_EQ(EscapeLines("<b>\x01\xFF"), "&lt;b&gt;\\x01\\xFF");
}

// NumberLabel prints the shortest decimal a value rounds to, so 4.599999904632568 gives "4.6". It
// prints negative zero as "0" and a ten-digit integer whole, with no exponent, and gives NaN and
// infinity fixed words.
TEST(SvgNumbers, LabelsAndTicks) {
    const std::pair<double, const char*> labels[] = {
        {5.0, "5"},
        {4.599999904632568, "4.6"},
        {1.2300000190734863, "1.23"},
        {-0.0, "0"},
        {2403337493.0, "2403337493"},
        {0.000125, "0.000125"},
        {std::nan(""), "NaN"},
        {INFINITY, "inf"},
    };
    for (const auto& [value, text] : labels) {
        EXPECT_EQ(NumberLabel(value), text) << value;
    }
    // Five intervals from 0 to 10 give six ticks two apart, and equal bounds give the single tick
    // 3. The exact comparisons need each tick to equal the double nearest its decimal, such as 4.8
    // or 5.2, so rounding error that builds up over steps would fail them.
    EXPECT_EQ(Ticks(0, 10, 5), (std::vector<double>{0, 2, 4, 6, 8, 10}));
    EXPECT_EQ(Ticks(4.6, 5.4, 4), (std::vector<double>{4.6, 4.8, 5.0, 5.2, 5.4}));
    EXPECT_EQ(Ticks(3, 3, 4), (std::vector<double>{3}));
    // A fitted range holds every value and bound, starts and ends on a tick.
    for (const std::vector<double>& values :
         std::vector<std::vector<double>>{{5.0, 5.31, 4.75, 5.25}, {1, 1, 1}, {0, 6, 4}, {-3, 2}}) {
        const auto [low, high] = FitRange(values);
        const std::vector<double> ticks = Ticks(low, high, 4);
        ASSERT_FALSE(ticks.empty());
        // Both ends of the fitted range must fall on ticks to within 1e-9, so the axis starts and
        // ends on a labelled line.
        EXPECT_NEAR(ticks.front(), low, 1e-9);
        EXPECT_NEAR(ticks.back(), high, 1e-9);
        for (double v : values) {
            // Each value must lie inside [low, high], allowing 1e-9 for rounding.
            EXPECT_LT(low, v + 1e-9);
            EXPECT_GT(high, v - 1e-9);
        }
        // Bounds the padding: for {-3, 2}, a span of 5, the fitted range must stay under 20 wide.
        EXPECT_LT(high - low, 20.0);
    }
}

// Values with bands of every shape: each point reads back within a pixel,
// sits at its x, and failing points are red and labelled.
TEST(SvgPlots, SeriesPointsReadBackAsTheirValues) {
    // The fail and band checks below use isnan to decide whether a bound exists, so the kOpen
    // cases are read as having no bound there.
    struct Case {
        const char* name;
        std::vector<double> values;
        double low;
        double high;
    } cases[] = {
        {"supply in its band", {5.0, 5.01, 4.98, 5.08, 5.17, 5.31}, 4.75, 5.25},
        {"only a lower bound", {5.5, 5.49, 5.2}, 5.3, kOpen},
        {"a flag", {1, 1, 0, 1}, 1, 1},
        {"no bounds, negative", {-2.5, -1, 0.25}, kOpen, kOpen},
        {"one point", {3.3}, 3.135, 3.465},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SeriesPlot plot;
        plot.title = c.name;
        plot.yTitle = "V";
        plot.xTitle = "cycle";
        plot.low = c.low;
        plot.high = c.high;
        // Points sit at x = 1, 2, 3 and so on. A point fails when it is outside a bound that
        // exists: 5.31 > 5.25 in the supply case, 5.2 < 5.3 in the lower-bound case, and 0 < 1 in
        // the flag case.
        for (size_t i = 0; i < c.values.size(); ++i) {
            plot.x.push_back(static_cast<double>(i + 1));
            Mark m;
            m.value = c.values[i];
            m.fail = (!std::isnan(c.low) && c.values[i] < c.low) ||
                     (!std::isnan(c.high) && c.values[i] > c.high);
            m.id = "p" + std::to_string(i);
            plot.points.push_back(m);
        }
        const Xml xml(DrawSeries(plot));
        ASSERT_TRUE(xml.ok()) << xml.errors();
        xmlNode* svg = xml.First("/s:svg");
        // The y scale comes from the drawing itself, so a mistake shared by the plotting math and
        // the labels cannot cancel out. PerPixel() is used as the tolerance of one pixel.
        const AxisScale y = YAxisOf(xml, svg);
        ASSERT_TRUE(y.ok);
        // Circles are matched in document order, and the id check below confirms that this order
        // follows plot.points.
        const std::vector<xmlNode*> points = xml.Nodes("//s:circle[contains(@class,'pt')]");
        ASSERT_EQ(points.size(), c.values.size());
        double lastX = -1;
        for (size_t i = 0; i < points.size(); ++i) {
            const double value = y.ValueAt(Xml::Number(points[i], "cy"));
            EXPECT_NEAR(value, c.values[i], y.PerPixel()) << "point " << i;
            const double x = Xml::Number(points[i], "cx");
            EXPECT_GT(x, lastX) << "points go left to right in order";
            lastX = x;
            // Only the exact class "pt fail" counts as red, so any other class string on a failing
            // point fails the check.
            const bool red = Xml::Attr(points[i], "class") == "pt fail";
            EXPECT_EQ(red, plot.points[i].fail) << "point " << i;
            EXPECT_EQ(Xml::Attr(points[i], "id"), "p" + std::to_string(i));
        }
        // The band spans the bounds that exist.
        if (!std::isnan(c.low) && !std::isnan(c.high) && c.low != c.high) {
            xmlNode* band = xml.First("//s:rect[@class='band']");
            ASSERT_NE(band, nullptr);
            const double top = Xml::Number(band, "y");
            const double bottom = top + Xml::Number(band, "height");
            EXPECT_NEAR(y.ValueAt(top), c.high, y.PerPixel());
            EXPECT_NEAR(y.ValueAt(bottom), c.low, y.PerPixel());
        }
        // Each failing point must have exactly one fail-label text, no more and no fewer.
        size_t fails = 0;
        for (const Mark& m : plot.points) {
            fails += m.fail ? 1 : 0;
        }
        EXPECT_EQ(xml.Count("//s:text[@class='fail-label']"), fails);
    }
}

// Values from a file may be anything: each plot still ends, parses, and keeps
// its ticks few.
TEST(SvgPlots, ExtremeValuesStillGiveAPlot) {
    // The spacing of doubles near 1e22 is 2^21, so 1e22 + 2097152 is the next double after 1e22.
    // The other cases are extremes whose difference overflows, NaN, infinities, subnormals and
    // signed zeros.
    const std::vector<std::vector<double>> cases = {
        {1e22, 1e22 + 2097152.0},   {1e308, -1e308},  {std::nan(""), 5.0},
        {INFINITY, -INFINITY, 1.0}, {1e-320, 2e-320}, {-0.0, 0.0},
    };
    // Far from zero, where a step of one no longer changes a double.
    EXPECT_LE(Ticks(1e22, std::nextafter(1e22, INFINITY), 4).size(), 20u);
    for (const std::vector<double>& values : cases) {
        SeriesPlot series;
        BarPlot bars;
        // Each mark fails, and the x values of ±2e9 lie far outside the values, so fail styling
        // and a very wide x axis are both exercised.
        series.low = -1;
        series.high = 1;
        bars.limit = 4;
        for (size_t i = 0; i < values.size(); ++i) {
            series.x.push_back(i == 0 ? -2e9 : 2e9);
            Mark m;
            m.value = values[i];
            m.fail = true;
            series.points.push_back(m);
            bars.bars.push_back(m);
        }
        for (const std::string& svg : {DrawSeries(series), DrawBars(bars)}) {
            const Xml xml(svg);
            EXPECT_TRUE(xml.ok()) << values[0] << ": " << xml.errors();
            // Caps the tick groups over the whole drawing, so a step too small to move a double
            // cannot run away.
            EXPECT_LE(xml.Count("//s:g[contains(@class,'tick')]"), 40u) << values[0];
            // The union counts circles from the series and bar rectangles from the bar chart. Each
            // drawing must keep one mark per value, even NaN or infinity, and add none.
            EXPECT_EQ(xml.Count("//s:circle|//s:rect[contains(@class,'bar')]"), values.size());
        }
    }
}

// A bar fails only above the limit, so the value 4 itself passes.
TEST(SvgPlots, BarsReachTheirValuesAndTheLimitIsDrawn) {
    BarPlot plot;
    plot.title = "Noise per channel";
    plot.yTitle = "count";
    plot.limit = 4;
    const std::vector<double> values = {0, 2, 4, 6, 1, 13};
    for (size_t i = 0; i < values.size(); ++i) {
        plot.categories.push_back(std::to_string(i));
        Mark m;
        m.value = values[i];
        m.fail = values[i] > 4;
        plot.bars.push_back(m);
    }
    const Xml xml(DrawBars(plot));
    ASSERT_TRUE(xml.ok()) << xml.errors();
    const AxisScale y = YAxisOf(xml, xml.First("/s:svg"));
    ASSERT_TRUE(y.ok);
    const std::vector<xmlNode*> bars = xml.Nodes("//s:rect[contains(@class,'bar')]");
    ASSERT_EQ(bars.size(), values.size());
    for (size_t i = 0; i < bars.size(); ++i) {
        const double top = Xml::Number(bars[i], "y");
        // Bars rise from zero, so each bottom edge reads as 0. The 0 bar has no height and its top
        // reads 0 as well.
        const double bottom = top + Xml::Number(bars[i], "height");
        EXPECT_NEAR(y.ValueAt(top), values[i], y.PerPixel()) << i;
        EXPECT_NEAR(y.ValueAt(bottom), 0.0, y.PerPixel()) << i;
        EXPECT_EQ(Xml::Attr(bars[i], "class") == "bar fail", values[i] > 4) << i;
    }
    xmlNode* limit = xml.First("//s:line[@class='limit']");
    ASSERT_NE(limit, nullptr);
    // The limit line's y1 must read back as the limit value of 4.
    EXPECT_NEAR(y.ValueAt(Xml::Number(limit, "y1")), 4.0, y.PerPixel());
}

// The second row has two cells for three columns and is not padded, so 3 + 2 gives the 5 cells.
// The title contains "<" and ">", which must read back as plain text after escaping.
TEST(SvgPlots, CellsKeepTheirRowsColumnsAndStates) {
    CellGrid grid;
    grid.title = "Flags <per> cycle";
    grid.rows = {"PwrAn", "AlrmQPLL1"};
    grid.columns = {"1", "", "3"};
    Mark empty;
    empty.empty = true;
    Mark ok;
    ok.value = 1;
    ok.text = "1";
    Mark bad;
    bad.value = 0;
    bad.fail = true;
    bad.text = "0";
    bad.id = "r7";
    grid.cells = {{ok, ok, bad}, {ok, empty}};
    const Xml xml(DrawCells(grid));
    ASSERT_TRUE(xml.ok()) << xml.errors();
    EXPECT_EQ(xml.Count("//s:g[contains(@class,'cell')]"), 5u);
    EXPECT_EQ(xml.Count("//s:g[@class='cell fail']"), 1u);
    EXPECT_EQ(xml.Count("//s:g[@class='cell empty']"), 1u);
    EXPECT_EQ(Xml::Attr(xml.First("//s:g[@class='cell fail']"), "id"), "r7");
    EXPECT_EQ(Xml::Text(xml.First("//s:text[@class='plot-title']")), "Flags <per> cycle");
    // The failing cell is in the first row's third column: right of the others, level with them.
    const std::vector<xmlNode*> rects = xml.Nodes("//s:g[contains(@class,'cell')]/s:rect");
    ASSERT_EQ(rects.size(), 5u);
    EXPECT_GT(Xml::Number(rects[2], "x"), Xml::Number(rects[1], "x"));
    // Cells in one row share a y exactly, so exact equality of the doubles is expected.
    EXPECT_EQ(Xml::Number(rects[2], "y"), Xml::Number(rects[0], "y"));
    EXPECT_GT(Xml::Number(rects[3], "y"), Xml::Number(rects[0], "y"));
}

}  // namespace
}  // namespace veltro::results::svg
