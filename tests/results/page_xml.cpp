/*
 * Test helpers that parse page or picture text with libxml2 and answer XPath queries about it. The
 * constructor parses once, gathering the parser's messages into errors_ through a generic error
 * handler set only for that call. Nodes builds a fresh XPath context on each call, with the h and
 * s prefixes registered and an optional starting node, and copies the selected node pointers out.
 * First, Count, Attr, Number and Text build on it, and YAxisOf uses them to read a linear value
 * scale from a plot's first and last y ticks. Node pointers point into the document and are valid
 * only while the Xml object lives.
 */
#include "page_xml.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace veltro::results::test {

namespace {

// Formats one libxml2 message printf-style and appends it to the std::string passed as context;
// vsnprintf cuts any message longer than 511 characters.
void CollectError(void* context, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    static_cast<std::string*>(context)->append(text);
}

// Deleters that let unique_ptr free the XPath context and result on every return path of Nodes.
struct XPathContextFree {
    void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
struct XPathObjectFree {
    void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};

}  // namespace

Xml::Xml(const std::string& text) {
    // The handler is global to libxml2, so it is installed only around this parse and reset
    // afterwards, which keeps later parses from writing into this object's string.
    xmlSetGenericErrorFunc(&errors_, CollectError);
    // No network, no entities from outside: the page must stand alone.
    doc_ = xmlReadMemory(text.data(), static_cast<int>(text.size()), "page.xhtml", "UTF-8",
                         XML_PARSE_NONET);
    xmlSetGenericErrorFunc(nullptr, nullptr);
    // A failed read can come without any message; this keeps errors() non-empty whenever doc_ is
    // null.
    if (doc_ == nullptr && errors_.empty()) {
        errors_ = "not XML";
    }
}

Xml::~Xml() {
    if (doc_ != nullptr) {
        xmlFreeDoc(doc_);
    }
}

// Returns empty when there is no document, when the expression does not evaluate, or when the
// result is not a node set (a count() or string() expression, for example).
std::vector<xmlNode*> Xml::Nodes(const std::string& xpath, xmlNode* context) const {
    std::vector<xmlNode*> nodes;
    if (doc_ == nullptr) {
        return nodes;
    }
    std::unique_ptr<xmlXPathContext, XPathContextFree> ctx(xmlXPathNewContext(doc_));
    xmlXPathRegisterNs(ctx.get(), BAD_CAST "h", BAD_CAST "http://www.w3.org/1999/xhtml");
    xmlXPathRegisterNs(ctx.get(), BAD_CAST "s", BAD_CAST "http://www.w3.org/2000/svg");
    if (context != nullptr) {
        // Relative expressions such as ".//s:g" then start at `context`; absolute ones still
        // search the whole document.
        ctx->node = context;
    }
    std::unique_ptr<xmlXPathObject, XPathObjectFree> result(
        xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx.get()));
    if (result == nullptr || result->nodesetval == nullptr) {
        return nodes;
    }
    // Only pointers are copied; the nodes belong to doc_, so freeing the XPath result leaves them
    // intact.
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        nodes.push_back(result->nodesetval->nodeTab[i]);
    }
    return nodes;
}

xmlNode* Xml::First(const std::string& xpath, xmlNode* context) const {
    const std::vector<xmlNode*> nodes = Nodes(xpath, context);
    return nodes.empty() ? nullptr : nodes.front();
}

// A null node and a missing attribute both give "", the same as an empty attribute value.
std::string Xml::Attr(const xmlNode* node, const char* name) {
    if (node == nullptr) {
        return "";
    }
    xmlChar* value = xmlGetProp(node, BAD_CAST name);
    if (value == nullptr) {
        return "";
    }
    std::string text = reinterpret_cast<const char*>(value);
    xmlFree(value);
    return text;
}

double Xml::Number(const xmlNode* node, const char* name) {
    const std::string text = Attr(node, name);
    // A missing or empty attribute gives NaN, so every comparison with it fails; otherwise strtod
    // reads the leading number, so "12px" gives 12 and text with no number gives 0.
    return text.empty() ? std::nan("") : std::strtod(text.c_str(), nullptr);
}

std::string Xml::Text(const xmlNode* node) {
    if (node == nullptr) {
        return "";
    }
    // xmlNodeGetContent joins the text of all descendants into one newly allocated string, which
    // must be released with xmlFree.
    xmlChar* value = xmlNodeGetContent(node);
    if (value == nullptr) {
        return "";
    }
    std::string text = reinterpret_cast<const char*>(value);
    xmlFree(value);
    return text;
}

// Example: the first tick is labelled 0 with its line at y1=200 and the last is labelled 10 at
// y1=100, so ValueAt(150) = 0 + (150-200)*(10-0)/(100-200) = 5. With fewer than two ticks the
// default scale is returned with ok false.
AxisScale YAxisOf(const Xml& xml, xmlNode* plot) {
    AxisScale scale;
    const std::vector<xmlNode*> ticks = xml.Nodes(".//s:g[contains(@class,'y tick')]", plot);
    if (ticks.size() < 2) {
        return scale;
    }
    // The tick as a reader sees it: its label and where its grid line is drawn.
    auto y = [&](xmlNode* tick) { return Xml::Number(xml.First("s:line", tick), "y1"); };
    auto label = [&](xmlNode* tick) {
        return std::strtod(Xml::Text(xml.First("s:text", tick)).c_str(), nullptr);
    };
    scale.value0 = label(ticks.front());
    scale.pixel0 = y(ticks.front());
    scale.value1 = label(ticks.back());
    scale.pixel1 = y(ticks.back());
    // Equal pixels would make ValueAt and PerPixel divide by zero, so they leave ok false, as does
    // a label that is not finite.
    scale.ok =
        scale.pixel0 != scale.pixel1 && std::isfinite(scale.value0) && std::isfinite(scale.value1);
    return scale;
}

}  // namespace veltro::results::test
