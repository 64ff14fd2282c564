// The printer of the engine's XML reports (<qvtables> documents) for the
// control tools: each table is printed on standard output as text columns
// with a ruler, the column headings and the rows, using the column formats
// the document carries. qv_send_request hands it every reply that begins
// with "<?xml".
//
// The document comes from the network, so nothing in it is trusted:
// - it is parsed without network access, without loading a DTD and without
//   substituting entities (a reference to a declared entity is shown as
//   "&name;"); the predefined entities and character references are
//   decoded as usual;
// - a column format is used only when it is one string conversion with an
//   optional '-', width and precision ("%-20s | "); anything else prints
//   as "%s\t". The format is applied by this printer, never handed to
//   printf, and widths and precisions above QV_XML_MAX_WIDTH are cut to it;
// - the text is read for exactly the length given, never up to a zero
//   byte that the peer may have left out.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#define QV_XML_MAX_FORMATS 256
#define QV_XML_MAX_WIDTH 512

// Parses and prints the document of `len` bytes at `text` (a terminating
// zero within them ends the text). 0, or -1 for no text, a length of 0, a
// document that does not parse (logged in full, "Document not parsed
// successfully." on standard error) or one whose root is not qvtables.
int qv_parse_xml_reply(const char* text, size_t len);
// The same, printed on `out`.
int qv_parse_xml_reply_to(FILE* out, const char* text, size_t len);

// One table of a document, as the texts it holds (entities decoded as
// above).
struct qv_xml_table {
    std::string name;   // the name attribute
    std::string title;  // the title attribute, spaces kept
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;  // the cells of each row
};
// Reads the tables of a document with the rules of the printer. 0, or -1
// for a document that does not parse or whose root is not qvtables
// (logged; *out is then empty).
int qv_xml_tables_parse(const char* text, size_t len, std::vector<qv_xml_table>* out);

// One column format made safe: the text before and after the conversion
// ("%%" already made '%'), and the conversion's parts.
struct qv_xml_fmt {
    std::string before;
    std::string after;
    bool left = false;   // '-' given
    int width = 0;       // 0 when none
    int precision = -1;  // -1 when none
};
// Reads a format; one that does not meet the rule becomes "%s\t".
// 0 when the format was used as given, 1 when it was replaced.
int qv_xml_fmt_parse(const char* format, qv_xml_fmt* f);
// The cell text formatted as the format asks (printf's "%s" rules, by
// bytes).
std::string qv_xml_fmt_apply(const qv_xml_fmt& f, const char* cell);
// The ruler of `count` formats: each applied to "*", blanks made '*', then
// a newline.
void qv_print_ruler(FILE* out, int count, const qv_xml_fmt* formats);
