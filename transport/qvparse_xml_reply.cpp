/*
 * Turns an XML reply rooted at `qvtables` into printed text or into tables held in memory. Both
 * routes parse the buffer through read_reply and walk the libxml2 tree while the owning Doc is
 * alive. The printing route lays cells out by the reply's own printf-like formats; the other keeps
 * the raw texts and ignores the formats. When printing, a table's children are handled in document
 * order, so formats apply only to the columns and rows that come after them.
 */
#include "transport/qvparse_xml_reply.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/qv_log.h"

namespace {

// One character is enough: the column's format pads it to the width and qv_print_ruler turns the
// padding into stars.
const char kRulerText[] = "*";
const size_t kRulerMax = 1023;
const size_t kTitleRule = 78;

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// xmlGetProp hands over an allocated copy, which has to go back through libxml2's own xmlFree.
struct XmlText {
    void operator()(xmlChar* s) const { xmlFree(s); }
};
using Text = std::unique_ptr<xmlChar, XmlText>;

// The node type is tested first because whitespace between elements shows up as text nodes in the
// same child lists.
bool named(const xmlNode* n, const char* name) {
    return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The pointer is valid only as long as `t`. A temporary Text lasts to the end of the full
// expression, enough for one fprintf or a copy into a std::string. A missing attribute reads as
// "".
const char* str(const Text& t) { return t ? reinterpret_cast<const char*>(t.get()) : ""; }

// The text inside an element, its character data as parsed. A reference
// to a declared entity keeps its "&name;" form: nothing is substituted.
std::string element_text(const xmlNode* n) {
    // Only direct children are looked at, so text inside nested elements is left out.
    std::string out;
    for (const xmlNode* c = n->children; c; c = c->next) {
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
            out += reinterpret_cast<const char*>(c->content);
        else if (c->type == XML_ENTITY_REF_NODE && c->name)
            out += std::string("&") + reinterpret_cast<const char*>(c->name) + ";";
    }
    return out;
}

Text attribute(const xmlNode* n, const char* name) {
    return Text(xmlGetProp(n, reinterpret_cast<const xmlChar*>(name)));
}

// A run of digits; the value is cut to QV_XML_MAX_WIDTH.
int read_number(const char*& p) {
    // Digits past the limit are still consumed, so `p` ends on the first non-digit, but v stops
    // growing and cannot overflow. Without digits the result is 0: "%.s" has precision 0 and
    // prints an empty cell.
    long v = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        if (v <= QV_XML_MAX_WIDTH) v = v * 10 + (*p - '0');
        ++p;
    }
    return static_cast<int>(v > QV_XML_MAX_WIDTH ? QV_XML_MAX_WIDTH : v);
}

// Copies literal text up to the next conversion, "%%" becoming '%'. Stops
// at a '%' that starts a conversion (p is left on it) or at the end.
void read_literal(const char*& p, std::string* out) {
    while (*p) {
        if (p[0] == '%' && p[1] == '%') {
            out->push_back('%');
            p += 2;
        } else if (p[0] == '%') {
            return;
        } else {
            out->push_back(*p++);
        }
    }
}

void plain_format(qv_xml_fmt* f) {
    *f = qv_xml_fmt();
    f->after = "\t";
}

struct Formats {
    std::vector<qv_xml_fmt> list;
    const qv_xml_fmt& at(size_t i) const {
        static const qv_xml_fmt plain = [] {
            qv_xml_fmt f;
            plain_format(&f);
            return f;
        }();
        // Columns beyond the declared formats get the plain one, the bare text followed by a tab.
        return i < list.size() ? list[i] : plain;
    }
};

class Printer {
  public:
    explicit Printer(FILE* out) : out_(out) {}

    int tables(const xmlNode* root) {
        // A wrong root fails here, before anything is printed.
        if (!root || !named(root, "qvtables")) return -1;
        int rc = 0;
        for (const xmlNode* n = root->children; n; n = n->next)
            if (named(n, "table") && table(n) != 0) rc = -1;
        return rc;
    }

  private:
    int table(const xmlNode* t) {
        fprintf(out_, "%s\n", std::string(kTitleRule, '_').c_str());
        fprintf(out_, "\n\t%s\n", str(attribute(t, "name")));
        fprintf(out_, "\n\t%s\n", str(attribute(t, "title")));
        Formats formats;
        for (const xmlNode* n = t->children; n; n = n->next) {
            if (named(n, "formats")) {
                collect_formats(n, &formats);
            } else if (named(n, "columns")) {
                // The ruler covers the formats read so far, not the columns; with none it is an
                // empty line.
                qv_print_ruler(out_, static_cast<int>(formats.list.size()), formats.list.data());
                cells(n, "column", formats);
                qv_print_ruler(out_, static_cast<int>(formats.list.size()), formats.list.data());
                fprintf(out_, "\n");
            } else if (named(n, "rows")) {
                for (const xmlNode* r = n->children; r; r = r->next)
                    if (named(r, "row")) cells(r, "cell", formats);
            }
        }
        return 0;
    }

    void collect_formats(const xmlNode* n, Formats* formats) {
        for (const xmlNode* c = n->children; c; c = c->next) {
            if (!named(c, "fmt") || formats->list.size() >= QV_XML_MAX_FORMATS) continue;
            qv_xml_fmt f;
            // The result can be ignored: an unusable format is stored as the plain one, so later
            // formats keep their positions.
            qv_xml_fmt_parse(element_text(c).c_str(), &f);
            formats->list.push_back(f);
        }
    }

    // Position i takes format i; a child without text still takes its place.
    int cells(const xmlNode* n, const char* name, const Formats& formats) {
        size_t i = 0;
        std::string line;
        for (const xmlNode* c = n->children; c; c = c->next) {
            if (!named(c, name)) continue;
            line += qv_xml_fmt_apply(formats.at(i++), element_text(c).c_str());
        }
        if (i == 0) return -1;
        fprintf(out_, "%s\n", line.c_str());
        return 0;
    }

    FILE* out_;
};

}  // namespace

// Accepts literal text around exactly one "%[-][width][.precision]s". For example "| %-8.3s|"
// gives before "| ", left, width 8, precision 3 and after "|". Anything else, such as "%d", a lone
// '%' or a null format, yields the plain format and 1.
int qv_xml_fmt_parse(const char* format, qv_xml_fmt* f) {
    *f = qv_xml_fmt();
    const char* p = format ? format : "";
    read_literal(p, &f->before);
    bool ok = *p == '%';
    if (ok) {
        ++p;
        while (*p == '-') {
            f->left = true;
            ++p;
        }
        f->width = read_number(p);
        if (*p == '.') {
            ++p;
            f->precision = read_number(p);
        }
        ok = *p == 's';
        if (ok) {
            ++p;
            read_literal(p, &f->after);
            ok = *p == '\0';  // a second conversion
        }
    }
    if (ok) return 0;
    plain_format(f);
    return 1;
}

// Precision cuts first, then width pads; both count bytes. With width 6 and precision 3, "abcdef"
// becomes "   abc", or "abc   " when left is set. Text longer than the width is not cut by it, and
// a negative precision means no limit.
std::string qv_xml_fmt_apply(const qv_xml_fmt& f, const char* cell) {
    std::string text = cell ? cell : "";
    if (f.precision >= 0 && text.size() > static_cast<size_t>(f.precision)) text.resize(f.precision);
    // The subtraction runs only when the width is larger, since it is unsigned and would wrap.
    std::string pad = text.size() < static_cast<size_t>(f.width) ? std::string(f.width - text.size(), ' ') : "";
    return f.before + (f.left ? text + pad : pad + text) + f.after;
}

void qv_print_ruler(FILE* out, int count, const qv_xml_fmt* formats) {
    for (int i = 0; i < count; ++i) {
        std::string r = qv_xml_fmt_apply(formats[i], kRulerText);
        if (r.size() > kRulerMax) r.resize(kRulerMax);
        // Spaces in the format's literal text become stars too, so "%-4s " gives five; tabs stay
        // and keep the columns aligned.
        for (char& c : r)
            if (c == ' ') c = '*';
        fputs(r.c_str(), out);
    }
    fputc('\n', out);
}

namespace {

// The document of `len` bytes at `text`, parsed as every reply is; null
// after the failure was logged.
Doc read_reply(const char* text, size_t len) {
    if (!text || len == 0) {
        QV_LOG(QV_LOG_ERROR, "XML buffer empty\n");
        return nullptr;
    }
    // The length may count a terminating NUL or bytes after it; parsing ends before the first one.
    len = strnlen(text, len);
    // xmlReadMemory takes the size as an int, so a larger length must not reach the cast.
    if (len == 0 || len > static_cast<size_t>(INT32_MAX)) {
        QV_LOG(QV_LOG_ERROR, "XML buffer empty\n");
        return nullptr;
    }
    xmlInitParser();
    // No network, no DTD, no entity substitution; libxml2's own messages
    // stay quiet, the failure is told below.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    Doc doc(xmlReadMemory(text, static_cast<int>(len), nullptr, nullptr, options));
    if (!doc)
        QV_LOG(QV_LOG_ERROR, "ERRORPARSING XML:len=%d >>>>>\n%.*s\n<<<<\n", static_cast<int>(len),
               static_cast<int>(len), text);
    return doc;
}

// The texts of the children called `name`.
std::vector<std::string> child_texts(const xmlNode* n, const char* name) {
    // A child without text adds an empty string, so a cell's index still matches its column.
    std::vector<std::string> out;
    for (const xmlNode* c = n->children; c; c = c->next)
        if (named(c, name)) out.push_back(element_text(c));
    return out;
}

}  // namespace

int qv_parse_xml_reply_to(FILE* out, const char* text, size_t len) {
    Doc doc = read_reply(text, len);
    if (!doc) {
        // Empty input is only logged; stderr hears of text that was there but did not parse.
        if (text && len && *text) fprintf(stderr, "Document not parsed successfully. \n");
        return -1;
    }
    Printer printer(out);
    int rc = printer.tables(xmlDocGetRootElement(doc.get()));
    if (rc != 0) QV_LOG(QV_LOG_ERROR, "Error parsing reply \n");
    fflush(out);
    return rc;
}

// `out` is emptied first, so a failure leaves no tables from an earlier call. A `qvtables` root
// without tables is a success with an empty list.
int qv_xml_tables_parse(const char* text, size_t len, std::vector<qv_xml_table>* out) {
    out->clear();
    Doc doc = read_reply(text, len);
    const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root || !named(root, "qvtables")) return -1;
    for (const xmlNode* t = root->children; t; t = t->next) {
        if (!named(t, "table")) continue;
        qv_xml_table table;
        table.name = str(attribute(t, "name"));
        table.title = str(attribute(t, "title"));
        for (const xmlNode* n = t->children; n; n = n->next) {
            if (named(n, "columns")) {
                // A second `columns` element replaces the first, while rows from several `rows`
                // elements add up.
                table.columns = child_texts(n, "column");
            } else if (named(n, "rows")) {
                for (const xmlNode* r = n->children; r; r = r->next)
                    if (named(r, "row")) table.rows.push_back(child_texts(r, "cell"));
            }
        }
        out->push_back(std::move(table));
    }
    return 0;
}

int qv_parse_xml_reply(const char* text, size_t len) { return qv_parse_xml_reply_to(stdout, text, len); }
