// A page or a picture read back as XML (libxml2), and XPath questions to it:
// the tests see what a browser's parser sees, not what a string search finds.
// Prefixes: h for XHTML elements, s for SVG ones.
//
// Thread use: one test thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <libxml/tree.h>

namespace veltro::results::test {

class Xml {
  public:
    explicit Xml(const std::string& text);
    ~Xml();
    Xml(const Xml&) = delete;
    Xml& operator=(const Xml&) = delete;

    // False with the parser's messages when the text is not well-formed.
    bool ok() const { return doc_ != nullptr && errors_.empty(); }
    const std::string& errors() const { return errors_; }

    // The nodes an XPath expression selects, below `context` when given.
    std::vector<xmlNode*> Nodes(const std::string& xpath, xmlNode* context = nullptr) const;
    // The first of them; nullptr when there is none.
    xmlNode* First(const std::string& xpath, xmlNode* context = nullptr) const;
    size_t Count(const std::string& xpath, xmlNode* context = nullptr) const {
        return Nodes(xpath, context).size();
    }

    static std::string Attr(const xmlNode* node, const char* name);
    static double Number(const xmlNode* node, const char* name);
    // All the text below a node, as a reader sees it.
    static std::string Text(const xmlNode* node);

  private:
    xmlDoc* doc_ = nullptr;
    std::string errors_;
};

// A value axis read back from a drawn plot: its ticks' values and positions.
struct AxisScale {
    double value0 = 0, pixel0 = 0, value1 = 1, pixel1 = 1;
    bool ok = false;
    double ValueAt(double pixel) const {
        return value0 + (pixel - pixel0) * (value1 - value0) / (pixel1 - pixel0);
    }
    // How much value one pixel stands for.
    double PerPixel() const { return std::abs((value1 - value0) / (pixel1 - pixel0)); }
};
// From the first and last y ticks of the <svg> element `plot`.
AxisScale YAxisOf(const Xml& xml, xmlNode* plot);

}  // namespace veltro::results::test
