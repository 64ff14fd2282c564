// The printer of XML report replies: tables, rulers and cells as the
// document's formats ask; formats that are not one plain string
// conversion are replaced and widths capped; hostile documents (external
// entities, entity bombs, text past the given length) print nothing they
// should not.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/qv_test_env.h"
#include "transport/qvparse_xml_reply.h"

namespace {

// Holds one run of the printer: its return code, and the text it wrote, so that a test can check
// both.
struct Printed {
    int rc = 0;
    std::string out;
};

Printed print(const std::string& doc, size_t len) {
    char* buf = nullptr;
    size_t size = 0;
    // The stream allocates and grows buf itself, and the caller has to free it.
    FILE* f = open_memstream(&buf, &size);
    Printed p;
    p.rc = qv_parse_xml_reply_to(f, doc.data(), len);
    // Closing comes before the copy because buf and size are only brought up to date by a flush or
    // a close.
    fclose(f);
    p.out.assign(buf, size);
    free(buf);
    return p;
}
// Counts the terminating NUL that std::string keeps after its data, so most cases run with a
// length one past the text; OnlyTheGivenLengthIsRead passes the length without it.
Printed print(const std::string& doc) { return print(doc, doc.size() + 1); }

// The XML declaration has to start at the first byte, while the blanks and newline between it and
// the root are allowed.
const std::string kHead = "<?xml version='1.0' encoding='UTF-8'?> \n <qvtables>\n";
const std::string kTail = " </qvtables>\n";
const std::string kRule = std::string(78, '_') + "\n";

// The blanks around T in the title are deliberate: the expected outputs hold them too, which shows
// that the title is printed untrimmed.
std::string table(const std::string& name, const std::string& body) {
    return "<table name='" + name + "' title=' T ' >\n" + body + "</table>\n";
}

// In a ruler each blank of a format becomes a star and the bar stays. "%-6s | " thus gives 6 + 1
// stars, "|" and one more star, and "%-8s | " gives 9 stars first. A cell with no format of its
// own, or with a replaced one, prints as text and a tab; "100%% %s" is kept, so f appears as "100%
// f" with no tab before g.
TEST(XmlReply, TablesPrintAsColumns) {
    struct Case {
        const char* name;
        std::string doc;
        int rc;
        std::string out;
    } cases[] = {
        {"formats, ruler, headings, extra cell",
         kHead +
             table("n1",
                   "<formats><fmt>%-6s | </fmt><fmt>%-8s | </fmt></formats>"
                   "<columns><column>A</column><column>B</column></columns>"
                   "<rows><row><cell>1</cell><cell>x&amp;y&lt;z</cell><cell>extra</cell></row>"
                   "<row><cell/><cell>2</cell></row></rows>") +
             kTail,
         0,
         kRule + "\n\tn1\n\n\t T \n" + "*******|*" + "*********|*\n" + "A      | B        | \n" + "*******|*" +
             "*********|*\n" + "\n" + "1      | x&y<z    | extra\t\n" + "       | 2        | \n"},
        {"no formats: every cell %s<tab>",
         kHead + table("n2", "<columns><column>A</column></columns><rows><row><cell>v</cell></row></rows>") + kTail, 0,
         kRule + "\n\tn2\n\n\t T \n\nA\t\n\n\nv\t\n"},
        {"formats that are not one string conversion",
         kHead +
             table("n3",
                   "<formats><fmt>%d</fmt><fmt>%s%s</fmt><fmt>%n</fmt><fmt>%*s</fmt><fmt>%+s</fmt>"
                   "<fmt>100%% %s</fmt><fmt/></formats>"
                   "<rows><row><cell>a</cell><cell>b</cell><cell>c</cell><cell>d</cell><cell>e</cell>"
                   "<cell>f</cell><cell>g</cell></row></rows>") +
             kTail,
         0, kRule + "\n\tn3\n\n\t T \n" + "a\tb\tc\td\te\t100% fg\t\n"},
        {"root is not qvtables", "<?xml version='1.0'?><table name='x'/>", -1, ""},
        {"table without title", kHead + "<table name='t'></table>" + kTail, 0, kRule + "\n\tt\n\n\t\n"},
        {"not XML", "<?xml version='1.0'?><qvtables><table>", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Printed p = print(c.doc);
        EXPECT_EQ(p.rc, c.rc);
        EXPECT_EQ(p.out, c.out);
    }
}

// The parse returns 1 when it replaces a format and 0 when it keeps it. An oversized width still
// counts as kept, only cut to QV_XML_MAX_WIDTH, and "%.0s" leaves an empty ruler. A replaced
// format shows as one star and a tab.
TEST(XmlReply, FormatsAreCheckedAndWidthsCapped) {
    struct Case {
        const char* format;
        int replaced;
        std::string ruler;
    } cases[] = {
        {"%-20s | ", 0, std::string(21, '*') + "|*\n"},
        {"%-6s | ", 0, "*******|*\n"},
        {"%.0s", 0, "\n"},
        {"%99999999999s", 0, std::string(QV_XML_MAX_WIDTH, '*') + "\n"},
        {"%-5.2d", 1, "*\t\n"},
        {"%s %p", 1, "*\t\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        qv_xml_fmt f;
        EXPECT_EQ(qv_xml_fmt_parse(c.format, &f), c.replaced);
        char* buf = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&buf, &size);
        // The single format is passed as an array of one.
        qv_print_ruler(out, 1, &f);
        fclose(out);
        EXPECT_EQ(std::string(buf, size), c.ruler);
        free(buf);
    }
}

// Only the output is checked, not the return code, so refusing the document passes as well as
// printing it without the entity's text. Expanding the nested case would give 7 * 6 * 10 = 420
// letters A, and a run of four is enough to fail.
TEST(XmlReply, HostileDocumentsPrintOnlyWhatTheyHold) {
    // The file really exists, so loading the entity would put its text in the output.
    const std::string secret_file = qv_test_make_dir("xmlreply") + "/secret";
    qv_test_write_file(secret_file, "TOPSECRET");
    const std::string cell = "<rows><row><cell>&e;</cell></row></rows>";
    struct Case {
        const char* name;
        std::string doc;
        std::string must_not_show;
    } cases[] = {
        {"external entity is not loaded",
         "<?xml version='1.0'?><!DOCTYPE qvtables [<!ENTITY e SYSTEM 'file://" + secret_file + "'>]><qvtables>" +
             table("x", cell) + "</qvtables>",
         "TOPSECRET"},
        {"internal entity is not substituted",
         "<?xml version='1.0'?><!DOCTYPE qvtables [<!ENTITY e 'EXPANDED'>]><qvtables>" + table("x", cell) +
             "</qvtables>",
         "EXPANDED"},
        {"nested entities stay unexpanded",
         "<?xml version='1.0'?><!DOCTYPE qvtables [<!ENTITY a 'AAAAAAAAAA'><!ENTITY b '&a;&a;&a;&a;&a;&a;'>"
         "<!ENTITY e '&b;&b;&b;&b;&b;&b;&b;'>]><qvtables>" +
             table("x", cell) + "</qvtables>",
         "AAAA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Printed p = print(c.doc);
        EXPECT_EQ(p.out.find(c.must_not_show), std::string::npos) << p.out;
    }
}

TEST(XmlReply, OnlyTheGivenLengthIsRead) {
    const std::string doc = kHead + table("n", "") + kTail;
    // The bytes past the length would not parse: they are never read.
    const std::string with_tail = doc + "<garbage";
    // Here the length ends exactly at the document, with no NUL counted.
    EXPECT_EQ(print(with_tail, doc.size()).rc, 0);
    EXPECT_EQ(print(doc, 0).rc, -1);
    // Ten bytes end inside the XML declaration, at "<?xml vers".
    EXPECT_EQ(print(doc, 10).rc, -1);
}

}  // namespace
