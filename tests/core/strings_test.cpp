// The string toolkit: splitting, substitution, string arrays, text buffers,
// colon-record files, path texts, identifiers and time texts.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/qv_list.h"
#include "core/qv_log.h"
#include "core/qv_strings.h"
#include "support/qv_test_env.h"

namespace {

// Owns a heap string from the toolkit for the length of a test.
struct Text {
    char* p;
    explicit Text(char* s) : p(s) {}
    ~Text() { free(p); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    std::string str() const { return p ? std::string(p) : std::string("<null>"); }
};

std::vector<std::string> fields_of(char** v) {
    std::vector<std::string> out;
    for (char** p = v; p && *p; p++) out.push_back(*p);
    return out;
}

time_t local_time(int year, int month, int day, int hour, int min, int sec) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

}  // namespace

// Readers may look at the bytes just past the terminator: they must lie
// inside the allocation (ASan checks this) and be zero.
TEST(Strdup, SizeRoundsUpToFourAndPaddingIsZero) {
    const std::string source = "abcdefghij";
    for (size_t len = 0; len <= source.size(); len++) {
        std::string text = source.substr(0, len);
        Text copy(qv_strdup(text.c_str()));
        ASSERT_NE(copy.p, nullptr);
        EXPECT_EQ(copy.str(), text);
        size_t rounded = (len + 4) / 4 * 4;
        EXPECT_GE(malloc_usable_size(copy.p), rounded) << "length " << len;
        for (size_t i = len; i < rounded; i++) EXPECT_EQ(copy.p[i], '\0') << "length " << len << " byte " << i;
    }
    EXPECT_EQ(qv_strdup(nullptr), nullptr);
}

TEST(StrAppend, JoinsAndKeepsOldStringOnBadArguments) {
    char* s = nullptr;
    ASSERT_EQ(qv_str_append(&s, "ab"), 0);
    ASSERT_EQ(qv_str_append(&s, "cde"), 0);
    ASSERT_EQ(qv_str_append(&s, ""), 0);
    EXPECT_STREQ(s, "abcde");
    EXPECT_EQ(qv_str_append(&s, nullptr), -1);
    EXPECT_EQ(qv_str_append(nullptr, "x"), -1);
    EXPECT_STREQ(s, "abcde");
    free(s);
}

TEST(ReplaceChar, ReplacesEveryOccurrenceAndCanCutTheText) {
    char line[] = "one\ntwo\n";
    EXPECT_EQ(qv_str_replace_char(line, '\n', '\0'), 8);
    EXPECT_STREQ(line, "one");
    char path[] = "a-b-c";
    EXPECT_EQ(qv_str_replace_char(path, '-', '/'), 5);
    EXPECT_STREQ(path, "a/b/c");
}

TEST(SafeFileChars, OnlyNameCharactersStay) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    } cases[] = {
        {"plain name", "link-1_a.b", "link-1_a.b"},
        {"separators", "../../etc/passwd", ".._.._etc_passwd"},
        {"blanks and controls", "a b\tc\nd", "a_b_c_d"},
        {"bytes above ascii", "h\xc3\xa9te", "h__te"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        qv_safe_file_chars(&s[0]);
        EXPECT_EQ(s, c.out) << c.name;
    }
    qv_safe_file_chars(nullptr);
}

TEST(Squeeze, RunsBecomeOneReplacement) {
    struct Case {
        const char* name;
        const char* in;
        char c, rep;
        const char* out;
    } cases[] = {
        {"double slash", "a//b", '/', '\\', "a\\b"},
        {"runs at both ends", "\\\\a\\b\\\\\\", '\\', '/', "/a/b/"},
        {"no occurrence", "abc", '/', '\\', "abc"},
        {"only the character", "////", '/', '/', "/"},
        {"empty", "", '/', '/', ""},
    };
    for (const auto& c : cases) {
        Text out(qv_squeeze_char(c.in, c.c, c.rep));
        EXPECT_EQ(out.str(), c.out) << c.name;
    }
    EXPECT_EQ(qv_squeeze_char(nullptr, '/', '/'), nullptr);
}

TEST(Substitute, ReplacesEveryOccurrenceLeftToRight) {
    struct Case {
        const char* name;
        const char* in;
        const char* pattern;
        const char* text;
        const char* out;
    } cases[] = {
        {"twice, once at the very end", "a&b&", "&", "&amp;", "a&amp;b&amp;"},
        {"absent pattern copies", "abc", "x", "y", "abc"},
        {"no overlap", "aaa", "aa", "X", "Xa"},
        {"longer pattern at start", "<<x>>", "<<", "[", "[x>>"},
        {"replace by nothing", "a.b.c", ".", "", "abc"},
        {"empty pattern copies", "abc", "", "X", "abc"},
        {"empty input", "", "a", "b", ""},
    };
    for (const auto& c : cases) {
        Text out(qv_str_substitute(c.in, c.pattern, c.text));
        EXPECT_EQ(out.str(), c.out) << c.name;
    }
    EXPECT_EQ(qv_str_substitute(nullptr, "a", "b"), nullptr);
    EXPECT_EQ(qv_str_substitute("a", nullptr, "b"), nullptr);
    EXPECT_EQ(qv_str_substitute("a", "a", nullptr), nullptr);
}

TEST(XmlEscape, EveryNameHasOneWellFormedForm) {
    struct Case {
        const char* name;
        const char* in;
        const char* want;
    } cases[] = {
        {"special characters", "a&b<c>d'e\"f", "a&amp;b&lt;c&gt;d&apos;e&quot;f"},
        {"entity text is escaped again", "&amp;", "&amp;amp;"},
        {"control characters",
         "a\x01"
         "b\tc\nd\x7f",
         "a\\x01b\\x09c\\x0ad\\x7f"},
        {"backslash keeps names apart", "x\\x01", "x\\\\x01"},
        {"well-formed UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"bytes that are not UTF-8",
         "a\xff"
         "b\xc3",
         "a\\xffb\\xc3"},
        {"overlong and surrogate forms", "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
        {"U+FFFE is no XML character", "\xef\xbf\xbe", "\\xef\\xbf\\xbe"},
        {"nothing", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(qv_xml_escape(c.in), c.want) << c.name;
    EXPECT_EQ(qv_xml_escape(nullptr), "");
}

TEST(LogLetters, OnlyKnownLettersPass) {
    struct Case {
        const char* letters;
        int want;
    } cases[] = {{"dm", 1}, {"*", 1}, {"S 0", 1}, {"", 0}, {"dY", 0}, {"d\n", 0}};
    for (const Case& c : cases) EXPECT_EQ(qv_log_letters_valid(c.letters), c.want) << c.letters;
    EXPECT_EQ(qv_log_letters_valid(nullptr), 0);
}

TEST(LineTests, BlankAndCommentLines) {
    struct Case {
        const char* line;
        int blank;
        int comment;
    } cases[] = {
        {"", -1, 1},   {" \t\r\n", -1, 0}, {"  \t\n", -1, 1}, {"# note", 0, 1},   {"  ; note", 0, 1},
        {"\t#", 0, 1}, {"a:b", 0, 0},      {" x # y", 0, 0},  {"\r# crlf", 0, 0}, {"link:*:*:key", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv_is_blank(c.line), c.blank) << "[" << c.line << "]";
        EXPECT_EQ(qv_is_comment_line(c.line), c.comment) << "[" << c.line << "]";
    }
    EXPECT_EQ(qv_is_comment_line(nullptr), 0);
}

TEST(LineTests, BlankOfNullStops) { EXPECT_DEATH(qv_is_blank(nullptr), "str"); }

TEST(Split, FieldsAndTheEndSlot) {
    struct Case {
        const char* name;
        const char* in;
        const char* sep;
        std::vector<std::string> fields;
    } cases[] = {
        {"empty field between two colons", "a::b", ":", {"a", "", "b"}},
        {"no separator", "abc", ":", {"abc"}},
        {"empty text", "", ":", {""}},
        {"trailing separator", "a:", ":", {"a", ""}},
        {"leading separator", ":a", ":", {"", "a"}},
        {"any of a set", "a:b;c", ":;", {"a", "b", "c"}},
        {"pipe line", "1|/x/y|0|", "|", {"1", "/x/y", "0", ""}},
    };
    for (const auto& c : cases) {
        int count = -1;
        char** v = qv_split(c.in, c.sep, &count);
        ASSERT_NE(v, nullptr) << c.name;
        EXPECT_EQ(count, static_cast<int>(c.fields.size())) << c.name;
        EXPECT_EQ(fields_of(v), c.fields) << c.name;
        EXPECT_EQ(v[count], nullptr) << c.name;
        qv_strv_free(v);
    }
    int count = -1;
    char** v = qv_split(nullptr, ":", &count);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(v[0], nullptr);
    qv_strv_free(v);
    qv_strv_free(nullptr);
}

TEST(Split, MissingCountOrSeparatorStops) {
    int count = 0;
    EXPECT_DEATH(qv_split("a", ":", nullptr), "nv");
    EXPECT_DEATH(qv_split("a", nullptr, &count), "sep");
}

TEST(Split, ToListKeepsEmptyFieldsAndTheLast) {
    struct Case {
        const char* in;
        std::vector<std::string> fields;
    } cases[] = {
        {"a;;b", {"a", "", "b"}},
        {"a;", {"a", ""}},
        {"", {""}},
        {"one", {"one"}},
    };
    for (const auto& c : cases) {
        qv_list list;
        qv_list_init(&list);
        ASSERT_EQ(qv_split_to_list(&list, c.in, ';'), 0) << c.in;
        std::vector<std::string> got;
        while (char* f = static_cast<char*>(qv_list_pop(&list))) {
            got.push_back(f);
            free(f);
        }
        EXPECT_EQ(got, c.fields) << "[" << c.in << "]";
        EXPECT_EQ(qv_split_fields(c.in, ';'), c.fields) << "[" << c.in << "]";
    }
    qv_list list;
    qv_list_init(&list);
    EXPECT_EQ(qv_split_to_list(&list, nullptr, ';'), 0);
    EXPECT_EQ(list.count, 0);
    EXPECT_DEATH(qv_split_to_list(nullptr, "a", ';'), "pl");
}

TEST(Split, NthField) {
    struct Case {
        const char* text;
        const char* sep;
        int n;
        const char* field;  // nullptr: no such field
    } cases[] = {
        {"a|b|c", "|", 1, "a"},    {"a|b|c", "|", 3, "c"},    {"a|b|c", "|", 4, nullptr}, {"a||c", "|", 2, ""},
        {"a|b|", "|", 3, ""},      {"a|b|", "|", 4, nullptr}, {"abc", "|", 1, "abc"},     {"a|b", "|", 0, nullptr},
        {"a|b", "|", -1, nullptr}, {"", "|", 1, ""},
    };
    for (const auto& c : cases) {
        Text f(qv_nth_field(c.text, c.sep, c.n));
        std::string name = std::string(c.text) + " #" + std::to_string(c.n);
        if (!c.field) {
            EXPECT_EQ(f.p, nullptr) << name;
        } else {
            EXPECT_EQ(f.str(), c.field) << name;
        }
    }
}

TEST(StringArray, AddUniqueAndReuseAfterFree) {
    qv_sarray sa;
    qv_sarray_init(&sa);
    EXPECT_EQ(qv_sarray_add_unique(&sa, "host"), 0);
    EXPECT_EQ(qv_sarray_add_unique(&sa, "host"), 0);
    EXPECT_EQ(qv_sarray_add_unique(&sa, "Host"), 0);
    EXPECT_EQ(qv_sarray_append(&sa, "host"), 0);
    ASSERT_EQ(sa.len, 3);
    EXPECT_STREQ(sa.element[0], "host");
    EXPECT_STREQ(sa.element[1], "Host");
    qv_sarray_free(&sa);
    EXPECT_EQ(sa.len, 0);
    EXPECT_EQ(sa.element, nullptr);
    EXPECT_EQ(sa.signature, QV_SIGNATURE);
    ASSERT_EQ(qv_sarray_append(&sa, "again"), 0);
    EXPECT_EQ(sa.len, 1);
    EXPECT_STREQ(sa.element[0], "again");
    qv_sarray_free(&sa);
}

TEST(StringArray, PrintListsEveryElement) {
    qv_sarray sa;
    qv_sarray_init(&sa);
    qv_sarray_append(&sa, "10.0.0.1");
    qv_sarray_append(&sa, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qv_sarray_print(&sa), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[   0] : 10.0.0.1\n[   1] : NULL\n");
    qv_sarray_free(&sa);
}

TEST(StringArray, MisuseStops) {
    qv_sarray sa = {};
    EXPECT_DEATH(qv_sarray_append(&sa, "x"), "sarray->signature == QV_SIGNATURE");
    EXPECT_DEATH(qv_sarray_append(nullptr, "x"), "sarray");
    qv_sarray_init(&sa);
    sa.len = 2;
    EXPECT_DEATH(qv_sarray_append(&sa, "x"), "sarray->len == 0");
}

namespace {

// The invariant every caller relies on: the bytes from the used length to
// the end of the allocation are zero, so the text is always terminated.
void expect_textbuf_tail_zero(const qv_textbuf& buf, const std::string& name) {
    ASSERT_NE(buf.data, nullptr) << name;
    ASSERT_GE(buf.room, 2) << name;
    for (int i = buf.length; i < buf.length + buf.room; i++) {
        if (buf.data[i] != '\0') {
            ADD_FAILURE() << name << ": byte " << i << " past the text is not zero";
            return;
        }
    }
}

}  // namespace

TEST(TextBuffer, JoinsWithSeparatorBetweenItems) {
    struct Case {
        const char* name;
        const char* sep;
        std::vector<std::string> items;
        std::string text;
    } cases[] = {
        {"three texts, pipe", "|", {"a", "bb", "ccc"}, "a|bb|ccc"},
        {"one text, no separator", ";", {"link"}, "link"},
        {"empty separator", "", {"a", "b"}, "ab"},
        {"null separator", nullptr, {"a", "b"}, "ab"},
        {"long separator", " <-> ", {"x", "y"}, "x <-> y"},
        {"empty texts", ";", {"", "", ""}, ";;"},
    };
    for (const auto& c : cases) {
        qv_textbuf buf;
        qv_textbuf_init(&buf);
        for (const auto& item : c.items) ASSERT_EQ(qv_textbuf_append(&buf, c.sep, item.c_str()), 0) << c.name;
        EXPECT_EQ(std::string(buf.data), c.text) << c.name;
        EXPECT_EQ(buf.length, static_cast<int>(c.text.size())) << c.name;
        EXPECT_EQ(buf.items, static_cast<int>(c.items.size())) << c.name;
        expect_textbuf_tail_zero(buf, c.name);
        qv_textbuf_free(&buf);
    }
}

TEST(TextBuffer, GrowsThroughManyAppendsAndStaysTerminated) {
    qv_textbuf buf;
    qv_textbuf_init(&buf);
    std::string expect;
    // Mixed sizes cross the first allocation and several doublings, and
    // one text larger than the whole allocation so far.
    for (int i = 0; i < 3000; i++) {
        std::string item(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26));
        if (i == 1500) item.assign(200000, 'Z');
        ASSERT_EQ(qv_textbuf_append(&buf, ",", item.c_str()), 0);
        if (i) expect += ",";
        expect += item;
        if (i % 250 == 0 || i == 1500) expect_textbuf_tail_zero(buf, "item " + std::to_string(i));
    }
    EXPECT_EQ(buf.items, 3000);
    EXPECT_EQ(buf.length, static_cast<int>(expect.size()));
    EXPECT_EQ(std::string(buf.data), expect);
    expect_textbuf_tail_zero(buf, "end");
    qv_textbuf_free(&buf);
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.items, 0);
    ASSERT_EQ(qv_textbuf_append(&buf, ",", "fresh"), 0);
    EXPECT_STREQ(buf.data, "fresh");
    qv_textbuf_free(&buf);
}

TEST(TextBuffer, MisuseStops) {
    qv_textbuf buf = {};
    EXPECT_DEATH(qv_textbuf_append(&buf, ",", "x"), "buf->signature == SIGNATURE");
    EXPECT_DEATH(qv_textbuf_append(nullptr, ",", "x"), "buf");
}

TEST(StringPair, CopiesEitherSide) {
    EXPECT_EQ(qv_strpair_new(nullptr, nullptr), nullptr);
    struct Case {
        const char* first;
        const char* second;
    } cases[] = {{"cmd", "args"}, {"cmd", nullptr}, {nullptr, "args"}};
    for (const auto& c : cases) {
        qv_strpair* pair = qv_strpair_new(c.first, c.second);
        ASSERT_NE(pair, nullptr);
        EXPECT_EQ(pair->first ? std::string(pair->first) : "<null>", c.first ? c.first : "<null>");
        EXPECT_EQ(pair->second ? std::string(pair->second) : "<null>", c.second ? c.second : "<null>");
        if (c.first) {
            EXPECT_NE(static_cast<const void*>(pair->first), static_cast<const void*>(c.first));
        }
        qv_strpair_free(&pair);
        EXPECT_EQ(pair, nullptr);
    }
    qv_strpair_free(nullptr);
}

class ColonFile : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = qv_test_make_dir("colon");
        qv_list_init(&list_);
    }
    void TearDown() override { qv_list_clear_arrays(&list_); }

    int read(const std::string& text, int required) {
        std::string path = qv_path_join(dir_, "qvkeys");
        EXPECT_TRUE(qv_test_write_file(path, text));
        return qv_read_colon_file(path.c_str(), &list_, required);
    }
    std::vector<std::vector<std::string>> records() {
        std::vector<std::vector<std::string>> out;
        for (qv_list_node* n = list_.head; n; n = n->next) out.push_back(fields_of(static_cast<char**>(n->data)));
        return out;
    }

    std::string dir_;
    qv_list list_;
};

TEST_F(ColonFile, StarBecomesMatchAnything) {
    EXPECT_EQ(read("lnk:*:rcv:key\n", 4), 4);
    EXPECT_EQ(records(), (std::vector<std::vector<std::string>>{{"lnk", ".*", "rcv", "key"}}));
}

TEST_F(ColonFile, SkipsCommentsAndBlankLines) {
    EXPECT_EQ(read("# keys\n\n   \n; old\n  # indented\na:b:c:d\ne:f:g:h", 4), 4);
    EXPECT_EQ(records(), (std::vector<std::vector<std::string>>{{"a", "b", "c", "d"}, {"e", "f", "g", "h"}}));
}

TEST_F(ColonFile, WrongFieldCountEndsTheReadAndKeepsEarlierRecords) {
    std::string log = qv_path_join(dir_, "colon.log");
    QvScopedLogFile to_log(log);
    EXPECT_EQ(read("a:b:c:d\n# note\nx:y:z\ne:f:g:h\n", 4), -1);
    EXPECT_EQ(records(), (std::vector<std::vector<std::string>>{{"a", "b", "c", "d"}}));
    std::string expect =
        "File " + qv_path_join(dir_, "qvkeys") + " has only 3 fields instead of the required 4 [ line 3 ]";
    EXPECT_NE(qv_test_read_file(log).find(expect), std::string::npos) << qv_test_read_file(log);
}

TEST_F(ColonFile, AnyFieldCountWhenNoneRequired) {
    EXPECT_EQ(read("a:b\nc\nd:e:f\n", 0), 3);
    EXPECT_EQ(records(), (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}, {"d", "e", "f"}}));
}

// A carriage return is not a line end here; it stays in the last field.
TEST_F(ColonFile, CarriageReturnStays) {
    EXPECT_EQ(read("a:b:c:d\r\n", 4), 4);
    EXPECT_EQ(records(), (std::vector<std::vector<std::string>>{{"a", "b", "c", "d\r"}}));
}

// A line far longer than any key line must come back as one record, never
// as pieces that look like records of their own.
TEST_F(ColonFile, LongLineIsOneRecord) {
    std::string key(10000, 'k');
    EXPECT_EQ(read("a:b:c:" + key + "\ne:f:g:h\n", 4), 4);
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0][3], key);
}

TEST_F(ColonFile, MissingFileIsEmpty) {
    std::string path = qv_path_join(dir_, "absent");
    EXPECT_EQ(qv_read_colon_file(path.c_str(), &list_, 4), 0);
    EXPECT_EQ(list_.count, 0);
}

TEST_F(ColonFile, UnreadablePathFails) {
    std::string file = qv_path_join(dir_, "plain");
    ASSERT_TRUE(qv_test_write_file(file, "x"));
    std::string under_file = qv_path_join(file, "qvkeys");
    EXPECT_EQ(qv_read_colon_file(under_file.c_str(), &list_, 4), -1);
    EXPECT_EQ(qv_read_colon_file(dir_.c_str(), &list_, 4), -1);
    EXPECT_EQ(list_.count, 0);
}

TEST(PathText, SplitPath) {
    struct Case {
        const char* path;
        int rc;
        const char* dir;   // nullptr: no directory part
        const char* file;  // nullptr: no file part
    } cases[] = {
        {"/data/in/report.txt", 0, "/data/in", "report.txt"},
        {"rel/dir/name", 0, "rel/dir", "name"},
        {"report.txt", 0, nullptr, "report.txt"},
        {"/data/in/", 0, "/data/in/", nullptr},
        {"/", 0, "/", nullptr},
        {"/etc", 0, "", "etc"},
        // Neither a backslash nor a drive-letter form means anything here.
        {"c:", 0, nullptr, "c:"},
        {"a\\b", 0, nullptr, "a\\b"},
        {"", -1, nullptr, nullptr},
        {nullptr, -1, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        char* dir = reinterpret_cast<char*>(1);
        char* file = reinterpret_cast<char*>(1);
        std::string name = c.path ? c.path : "<null>";
        EXPECT_EQ(qv_split_path(c.path, &dir, &file), c.rc) << name;
        Text d(dir), f(file);
        EXPECT_EQ(d.str(), c.dir ? c.dir : "<null>") << name;
        EXPECT_EQ(f.str(), c.file ? c.file : "<null>") << name;
    }
    char* out = nullptr;
    EXPECT_DEATH(qv_split_path("a", nullptr, &out), "dir");
    EXPECT_DEATH(qv_split_path("a", &out, nullptr), "f");
}

TEST(PathText, DirnameAndLeadingSeparator) {
    struct Case {
        const char* path;
        const char* dir;
        int absolute;
    } cases[] = {
        {"/a/b/c", "/a/b", 1}, {"/a", "", 1},    {"a/b", "a", 0},
        {"name", nullptr, 0},  {"", nullptr, 0}, {"\\share", nullptr, 0},
    };
    for (const auto& c : cases) {
        Text d(qv_dirname(c.path));
        EXPECT_EQ(d.str(), c.dir ? c.dir : "<null>") << c.path;
        EXPECT_EQ(qv_starts_with_backslash(c.path), c.absolute) << c.path;
    }
    EXPECT_EQ(qv_starts_with_backslash(nullptr), 0);
    EXPECT_DEATH(qv_dirname(nullptr), "fname");
}

TEST(PathText, Join) {
    struct Case {
        const char* dir;
        const char* name;
        const char* path;
    } cases[] = {
        {"/opt/qv", "logs", "/opt/qv/logs"}, {"/", "etc", "/etc"},
        {"/opt/qv/", "tmp", "/opt/qv/tmp"},  {"", "name", "name"},
        {"rel", "a/b", "rel/a/b"},           {"/opt/qv", "", "/opt/qv/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv_path_join(c.dir, c.name), c.path) << "[" << c.dir << "] + [" << c.name << "]";
    }
}

TEST(FileArg, FreesOwnedStrings) {
    auto* farg = static_cast<qv_farg*>(calloc(1, sizeof(qv_farg)));
    farg->path = qv_strdup("/a");
    farg->orig = qv_strdup("/b");
    qv_farg_free(farg);  // the leak checker sees anything left behind
    EXPECT_DEATH(qv_farg_free(nullptr), "farg");
}

TEST(Uid, FormatAndNumber) {
    char buf[64];
    memset(buf, 'X', sizeof(buf));
    qv_make_uid(buf, 42, sizeof(buf));
    long sec = 0, usec = 0, n = 0;
    char end = 0;
    ASSERT_EQ(sscanf(buf, "%ld_%ld_%ld%c", &sec, &usec, &n, &end), 3) << buf;
    EXPECT_EQ(n, 42);
    EXPECT_LE(labs(sec - static_cast<long>(time(nullptr))), 5);
    EXPECT_GE(usec, 0);
    EXPECT_LT(usec, 1000000);
    for (size_t i = strlen(buf); i < sizeof(buf); i++) ASSERT_EQ(buf[i], '\0') << "byte " << i;

    char small[8];
    qv_make_uid(small, 7, sizeof(small));
    EXPECT_EQ(strlen(small), sizeof(small) - 1);
    EXPECT_DEATH(qv_make_uid(nullptr, 1, 8), "oid");
}

// Random tails drawn at the same time from many threads stay valid and
// mostly distinct: the generator is shared safely.
TEST(Uid, RandomTailsFromManyThreads) {
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kEach; i++) {
                char buf[64];
                qv_make_uid(buf, 0, sizeof(buf));
                made[t].push_back(buf);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& v : made) {
        for (const auto& uid : v) {
            long sec, usec, n;
            ASSERT_EQ(sscanf(uid.c_str(), "%ld_%ld_%ld", &sec, &usec, &n), 3) << uid;
            EXPECT_GE(n, 0) << uid;
            all.insert(uid);
        }
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(TimeText, CtimeWithoutNewline) {
    time_t t = local_time(2013, 1, 3, 7, 5, 9);
    char buf[26];
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(qv_ctime(t, buf), buf);
    EXPECT_STREQ(buf, "Thu Jan  3 07:05:09 2013");
}

TEST(TimeText, TodayAsNumber) {
    time_t before = time(nullptr);
    int today = qv_today_yyyymmdd();
    time_t after = time(nullptr);
    std::set<int> allowed;
    for (time_t t : {before, after}) {
        struct tm tm;
        localtime_r(&t, &tm);
        allowed.insert((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
    }
    EXPECT_TRUE(allowed.count(today)) << today;
}

TEST(TimeText, FieldsAtFixedPositions) {
    struct Case {
        const char* name;
        time_t t;
        const char *ymd, *year, *month, *day, *hour, *min, *sec, *yday, *weekday;
    } cases[] = {
        {"3 January 2013", local_time(2013, 1, 3, 7, 5, 9), "20130103", "2013", "01", "03", "07", "05", "09", "002",
         "thursday"},
        {"last day of a leap year", local_time(2012, 12, 31, 23, 59, 58), "20121231", "2012", "12", "31", "23", "59",
         "58", "365", "monday"},
        {"longest weekday", local_time(2024, 2, 28, 0, 0, 0), "20240228", "2024", "02", "28", "00", "00", "00", "058",
         "wednesday"},
    };
    for (const auto& c : cases) {
        char buf[51];
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(qv_format_time_fields(c.t, buf), buf);
        EXPECT_STREQ(buf + 0, c.ymd) << c.name;
        EXPECT_STREQ(buf + 22, c.year) << c.name;
        EXPECT_STREQ(buf + 19, c.month) << c.name;
        EXPECT_STREQ(buf + 16, c.day) << c.name;
        EXPECT_STREQ(buf + 27, c.hour) << c.name;
        EXPECT_STREQ(buf + 30, c.min) << c.name;
        EXPECT_STREQ(buf + 33, c.sec) << c.name;
        EXPECT_STREQ(buf + 36, c.yday) << c.name;
        EXPECT_STREQ(buf + 41, c.weekday) << c.name;
        for (int i = 9; i <= 15; i++) EXPECT_EQ(buf[i], '#') << c.name << " byte " << i;
        EXPECT_EQ(buf[40], '#') << c.name;
    }
}

TEST(TimeText, AuxTextIsEmpty) {
    char buf[8] = "old";
    EXPECT_EQ(qv_get_file_aux_text(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "");
}
