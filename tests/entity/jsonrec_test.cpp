/*
 * Pins down the JSON form of the entity records: which inputs deserialize accepts, the exact error
 * text for those it refuses, and the exact bytes serialize writes. Refusals are table rows run
 * through read_err, which strips the position so that a row states only the message; positions
 * have a test of their own. Written forms mostly go through round_trip, which compares the text
 * with a literal and then reads it back. A generic record declared here and a few static
 * assertions cover what the library's own records do not. The tests share only the small sample
 * builders and keep no state between them.
 */
#include "vasklib/src/entity/jsonrec.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "vasklib/src/entity.hpp"
#include "vasklib/src/route/bean.hpp"
#include "vasklib/src/utils/utf8.hpp"

namespace {

namespace t = vasklib::entity::jsonrec::texts;
using namespace vasklib::entity;
using namespace vasklib::route::bean;
using qentutil::io::ErrorKind;

// The patterns arrive as run-time values, so fmt::runtime is needed: a plain fmt::format call
// wants a format string it can check at compile time.
std::string F(std::string_view pat, std::string_view a) { return fmt::format(fmt::runtime(pat), a); }
std::string F(std::string_view pat, std::string_view a, std::string_view b) {
    return fmt::format(fmt::runtime(pat), a, b);
}
// The argument order is what was found, then what was expected. Swapping them still compiles and
// only shows up as a wrong message.
std::string type_err(std::string_view found, std::string_view expected) {
    return F(t::INVALID_TYPE, found, expected);
}

// The message without its position; checks that the position is there.
template <class T>
std::string read_err(std::string_view in, const jsonrec::ReadLimits& lim = {}) {
    auto r = jsonrec::deserialize<T>(in, lim);
    // The bracketed markers here and below are ordinary return values, so an input that is wrongly
    // accepted, or an error without a position, shows up as a text mismatch in the calling test.
    if (r) return "<no error>";
    // The first group is greedy and the pattern is anchored at the end, so only the last position
    // suffix is cut off, even if the message itself quotes similar words.
    static const std::regex pos(R"(^(.*) at line \d+ column \d+$)");
    std::smatch m;
    const std::string& msg = r.error().msg;
    if (!std::regex_match(msg, m, pos)) return "<no position> " + msg;
    return m[1];
}

// Sample with non-ASCII text in flname and 42 as flsz. Several expected strings below spell these
// values out, so a change here has to be repeated there.
DowntaskTns sample_tns() { return {"t1", "tm", "sg", "https://h/", "名字.txt", "txt", 42}; }
// boxid is the one empty optional in this sample, so its written form has to contain an explicit
// null.
UpcheckReqInfo sample_up() {
    return {"u", "t2", "f", "a", std::nullopt, "n", "/tmp/x", 7, "uh", "https://up/", "tm", "sg"};
}

// One table row. The read is held as a function and runs only in the loop over the table, while
// the wanted text is built along with the table.
struct BadCase {
    std::string name;
    std::function<std::string()> got;
    std::string want;
};

TEST(JsonRecRead, RejectsWithExactTexts) {
    // Six of the seven DowntaskTns fields, with flsz left out. The row that nests it expects the
    // complaint about that inner field.
    const std::string tns_nosz =
        R"({"tid":"t","tms":"m","sign":"s","downhost":"h","flname":"n","flext":"e"})";
    // The rows fix which error wins. Missing fields are reported in declared order, so an empty
    // object names downlen and not upnlen. A wrong JSON type and an integer out of range have
    // different texts: the string "3" is an invalid type for i32, 3000000000 an invalid value.
    // Even 3.0 counts as floating point and is refused. For the array form, [3] is an invalid
    // length while [3,0,1] is trailing characters, because reading stops once both fields are
    // filled.
    const std::vector<BadCase> cases = {
        {"missing last", [] { return read_err<AppSettings>(R"({"downlen":3})"); },
         F(t::MISSING_FIELD, "upnlen")},
        {"missing first", [] { return read_err<AppSettings>(R"({"upnlen":1})"); },
         F(t::MISSING_FIELD, "downlen")},
        {"empty object", [] { return read_err<AppSettings>("{}"); }, F(t::MISSING_FIELD, "downlen")},
        {"case matters", [] { return read_err<AppSettings>(R"({"Downlen":3,"upnlen":1})"); },
         F(t::MISSING_FIELD, "downlen")},
        {"duplicate equal",
         [] { return read_err<AppSettings>(R"({"downlen":3,"downlen":3,"upnlen":1})"); },
         F(t::DUPLICATE_FIELD, "downlen")},
        {"string for int", [] { return read_err<AppSettings>(R"({"downlen":"3","upnlen":1})"); },
         type_err(R"(string "3")", "i32")},
        {"fraction", [] { return read_err<AppSettings>(R"({"downlen":3.0,"upnlen":1})"); },
         type_err("floating point `3.0`", "i32")},
        {"exponent", [] { return read_err<AppSettings>(R"({"downlen":1e3,"upnlen":1})"); },
         type_err("floating point `1000.0`", "i32")},
        {"beyond i32", [] { return read_err<AppSettings>(R"({"downlen":3000000000,"upnlen":1})"); },
         F(t::INVALID_VALUE, "integer `3000000000`", "i32")},
        {"below i32", [] { return read_err<AppSettings>(R"({"downlen":-2147483649,"upnlen":1})"); },
         F(t::INVALID_VALUE, "integer `-2147483649`", "i32")},
        {"bool for int", [] { return read_err<AppSettings>(R"({"downlen":true,"upnlen":1})"); },
         type_err("boolean `true`", "i32")},
        {"null for int", [] { return read_err<AppSettings>(R"({"downlen":null,"upnlen":1})"); },
         type_err("null", "i32")},
        {"array for int", [] { return read_err<AppSettings>(R"({"downlen":[1],"upnlen":1})"); },
         type_err("sequence", "i32")},
        {"object for int", [] { return read_err<AppSettings>(R"({"downlen":{},"upnlen":1})"); },
         type_err("map", "i32")},
        {"array too short", [] { return read_err<AppSettings>("[3]"); },
         F(t::INVALID_LENGTH, "1", "struct AppSettings with 2 elements")},
        {"array too long", [] { return read_err<AppSettings>("[3,0,1]"); },
         std::string(t::TRAILING_CHARACTERS)},
        {"array trailing comma", [] { return read_err<AppSettings>("[3,0 , ]"); },
         std::string(t::TRAILING_COMMA)},
        {"object trailing comma", [] { return read_err<AppSettings>(R"({"downlen":3,"upnlen":1,})"); },
         std::string(t::TRAILING_COMMA)},
        {"null record", [] { return read_err<AppSettings>("null"); },
         type_err("null", "struct AppSettings")},
        {"string record", [] { return read_err<AppSettings>(R"("a\"b\n")"); },
         type_err(R"(string "a\"b\n")", "struct AppSettings")},
        {"after value", [] { return read_err<AppSettings>(R"({"downlen":3,"upnlen":1} x)"); },
         std::string(t::TRAILING_CHARACTERS)},
        {"two values", [] { return read_err<AppSettings>(R"([1,2][1,2])"); },
         std::string(t::TRAILING_CHARACTERS)},
        {"no uri", [] { return read_err<OpenWindowInfo>(R"({"width":800})"); },
         F(t::MISSING_FIELD, "uri")},
        {"negative u32", [] { return read_err<OpenWindowInfo>(R"({"uri":"u","width":-1})"); },
         F(t::INVALID_VALUE, "integer `-1`", "u32")},
        {"beyond u32", [] { return read_err<OpenWindowInfo>(R"({"uri":"u","height":4294967296})"); },
         F(t::INVALID_VALUE, "integer `4294967296`", "u32")},
        {"int for text", [] { return read_err<OpenWindowInfo>(R"({"uri":1})"); },
         type_err("integer `1`", "a string")},
        {"int for bool", [] { return read_err<OpenWindowInfo>(R"({"uri":"u","ismodal":1})"); },
         type_err("integer `1`", "a boolean")},
        {"short empty array", [] { return read_err<PutWindowInfo>("[]"); },
         F(t::INVALID_LENGTH, "0", "struct PutWindowInfo with 3 elements")},
        {"nested missing",
         [tns_nosz] {
             // The inner record's error comes out unchanged, with no path such as tns.flsz in
             // front of it.
             return read_err<DownTaskInfo>(R"({"tns":)" + tns_nosz + R"(,"loc":{"name":"n","downpath":"p"}})");
         },
         F(t::MISSING_FIELD, "flsz")},
        {"string for u64",
         [] {
             // Both inner records use the array form, where position decides the field: the
             // seventh element is flsz, and the string "1" is not converted to a number.
             return read_err<DownTaskInfo>(
                 R"({"tns":["t","m","s","h","n","e","1"],"loc":["n","p"]})");
         },
         type_err(R"(string "1")", "u64")},
        {"negative u64", [] { return read_err<UpcheckReqInfo>(R"(["u","t","f","a",null,"n","p",-5,"uh","us","tm","sg"])"); },
         F(t::INVALID_VALUE, "integer `-5`", "u64")},
        {"nested wrong type", [] { return read_err<DownTaskInfo>(R"({"tns":"x","loc":[]})"); },
         type_err(R"(string "x")", "struct DowntaskTns")},
        {"nested short array", [] { return read_err<DownTaskInfo>(R"({"tns":[],"loc":[]})"); },
         F(t::INVALID_LENGTH, "0", "struct DowntaskTns with 7 elements")},
        {"list given object", [] { return read_err<std::vector<UpcheckReqInfo>>("{}"); },
         type_err("map", "a sequence")},
        {"list bad element", [] { return read_err<std::vector<UpcheckReqInfo>>("[{}]"); },
         F(t::MISSING_FIELD, "uid")},
        {"duplicate null first",
         [] {
             // A null leaves uid empty, yet the key still counts as seen. Duplicate detection
             // therefore has to track the keys met and cannot ask whether the optional already
             // holds a value.
             return read_err<DownloadTaskItFile>(
                 R"({"uid":null,"uid":"x","fltms":"f","sign":"s","tns":[],"loc":[],"status":0})");
         },
         F(t::DUPLICATE_FIELD, "uid")},
        {"task without tns",
         [] {
             // uid is absent too, but it is optional and so passes. The first required field that
             // is missing is tns.
             return read_err<DownloadTaskItFile>(
                 R"({"fltms":"f","sign":"s","loc":{"name":"n","downpath":"p"},"status":0})");
         },
         F(t::MISSING_FIELD, "tns")},
        {"too deep",
         [] {
             // The nesting sits under a key the record does not know. Skipped values count towards
             // the depth limit as well: one object plus 200 arrays is 201 levels, past the default
             // bound that the accepting test below reaches with 128.
             std::string deep = R"({"downlen":1,"upnlen":2,"x":)" + std::string(200, '[') +
                                std::string(200, ']') + "}";
             return read_err<AppSettings>(deep);
         },
         std::string(t::RECURSION_LIMIT)},
        {"too large",
         [] { return read_err<AppSettings>(R"({"downlen":1,"upnlen":2})", {128, 10}); },
         std::string(t::INPUT_TOO_LARGE)},
    };
    // The limits {128, 10} in the last row allow ten bytes of input, and its text has 24.
    // EXPECT_EQ lets the loop go on after a mismatch, so the row name is needed to tell which case
    // failed.
    for (const auto& c : cases) EXPECT_EQ(c.got(), c.want) << c.name;
}

TEST(JsonRecRead, PositionFollowsTheMessage) {
    auto r = deserialize<AppSettings>(R"({"downlen":3})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    // A missing field is only known once the object closes, so the position is that of the closing
    // brace: the input is 13 bytes long and the brace is the 13th.
    EXPECT_EQ(r.error().msg, "missing field `upnlen` at line 1 column 13");

    r = deserialize<AppSettings>("{\n  \"downlen\": 3\n}");
    ASSERT_FALSE(r);
    // Two newlines come before the brace, and the column starts again at 1 on each line.
    EXPECT_EQ(r.error().msg, "missing field `upnlen` at line 3 column 1");

    // A number ends at its last digit, not at the byte after it.
    r = deserialize<AppSettings>(R"({"downlen":3000000000,"upnlen":1})");
    ASSERT_FALSE(r);
    // The opening brace, the quoted key and the colon take 11 columns and the ten digits end at
    // column 21. The comma at 22 is not counted.
    EXPECT_EQ(r.error().msg, "invalid value: integer `3000000000`, expected i32 at line 1 column 21");
}

TEST(JsonRecRead, SyntaxFailures) {
    // Each of these inputs is a valid beginning that stops too soon, even the empty one and the
    // half word nul. They get their own error kind, so a caller can tell cut-off input from
    // malformed input.
    for (std::string_view in : {"", "{", "nul", R"({"downlen":3)", R"({"downlen":"ab)"}) {
        auto r = deserialize<AppSettings>(in);
        ASSERT_FALSE(r) << in;
        EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof) << in;
        EXPECT_NE(r.error().msg.find(" at line 1 column "), std::string::npos) << r.error().msg;
    }
    // These inputs are wrong at a definite byte, whatever might follow, so the kind is
    // InvalidData. The third has the byte 0xFF inside a string, which can never occur in UTF-8.
    for (std::string_view in : {R"({"downlen" 3})", "[3,,0]", "{\"a\":\"\xff\"}", "{'a':1}"}) {
        auto r = deserialize<AppSettings>(in);
        ASSERT_FALSE(r) << in;
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << in;
        EXPECT_NE(r.error().msg.find(" at line 1 column "), std::string::npos) << r.error().msg;
        // The JSON library starts its own exception texts with this word. It must not show through
        // in the messages callers get.
        EXPECT_EQ(r.error().msg.find("json.exception"), std::string::npos) << r.error().msg;
        // The message has to stay valid UTF-8 even when the input was not, so a bad input byte may
        // not be copied into it as it is.
        EXPECT_TRUE(vasklib::utils::is_utf8(r.error().msg)) << r.error().msg;
    }
}

TEST(JsonRecRead, AcceptsObjectAndArrayForms) {
    const AppSettings want{3, 0};
    for (std::string_view in : {
             R"({"downlen":3,"upnlen":0,"other":[1,{"x":[[],{}]},"s",null]})",
             R"({"zz":{"downlen":9},"upnlen":0,"downlen":3})",
             "[3,0]",
             " \r\n\t{ \"downlen\" : 3 ,\n \"upnlen\" : 0 }\n ",
             R"({"\u0064ownlen":3,"upnlen":-0})",
         }) {
        auto r = deserialize<AppSettings>(in);
        ASSERT_TRUE(r) << in << ": " << r.error().msg;
        EXPECT_EQ(*r, want) << in;
    }

    // Depth right at the bound is fine: the object plus 127 arrays.
    std::string deep = R"({"downlen":3,"upnlen":0,"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    // One object and 127 arrays make 128 levels, the deepest input accepted by default.
    EXPECT_TRUE(deserialize<AppSettings>(deep));

    auto w = deserialize<OpenWindowInfo>(R"({"uri":"https://x/"})");
    ASSERT_TRUE(w);
    // Only uri is required. Each of the other five fields stays empty when its key is absent.
    EXPECT_EQ(*w, (OpenWindowInfo{std::nullopt, std::nullopt, "https://x/", std::nullopt,
                                  std::nullopt, std::nullopt}));
    w = deserialize<OpenWindowInfo>(R"({"uri":"u","width":0,"height":4294967295,"ismodal":null})");
    ASSERT_TRUE(w);
    // An explicit 0 is a value and is kept apart from an absent width. 4294967295 is the largest
    // u32, one below the value refused in the table above.
    EXPECT_EQ(w->width, 0u);
    EXPECT_EQ(w->height, 4294967295u);
    // This tests that the optional is empty. An optional holding false would count as true here
    // and fail the check.
    EXPECT_FALSE(w->ismodal);

    // With every field optional an empty object is enough, but the array form still needs all
    // three positions. That is why [] is refused in the table above while three nulls pass.
    for (std::string_view in : {"{}", "[null,null,null]"}) {
        auto p = deserialize<PutWindowInfo>(in);
        ASSERT_TRUE(p) << in;
        EXPECT_EQ(*p, PutWindowInfo{});
    }

    auto d = deserialize<DownTaskInfo>(
        R"({"loc":["名字.txt","/d"],"tns":["t1","tm","sg","https://h/","名字.txt","txt",42]})");
    // The outer keys come in reverse of the declared order and both inner records are arrays, so
    // the two forms can be mixed level by level.
    ASSERT_TRUE(d) << d.error().msg;
    EXPECT_EQ(d->tns, sample_tns());
    EXPECT_EQ(d->loc, (DowntaskLoc{"名字.txt", "/d"}));

    auto l = deserialize<std::vector<UpcheckReqInfo>>(" [ ] ");
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->empty());

    // A map takes a repeated key and the last value wins, so a ends as 3. Only record fields treat
    // a repetition as an error.
    auto m = deserialize<std::map<std::string, std::string>>(R"({"a":"1","b":"2","a":"3"})");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
}

TEST(JsonRecWrite, KeyOrderNullsAndEscapes) {
    // uid, result and databts are never set. They must be written as null at their declared places
    // and not left out.
    DownloadTaskItFile f;
    f.fltms = "20240101-080000";
    f.sign = "abc";
    f.tns = sample_tns();
    f.loc = {"n", "p"};
    EXPECT_EQ(serialize(f),
              R"({"uid":null,"fltms":"20240101-080000","sign":"abc","tns":{"tid":"t1","tms":"tm",)"
              R"("sign":"sg","downhost":"https://h/","flname":"名字.txt","flext":"txt","flsz":42},)"
              R"("loc":{"name":"n","downpath":"p"},"status":0,"result":null,"databts":null})");

    // The token mixes the escaping classes. Control characters with a short form get it, 0x01 and
    // 0x1f become four-digit lower-case escapes, and quote and backslash are escaped. The slash,
    // 0x7f and the Chinese text go out as they are.
    LoginTokenInfo tok{"a\n\"中文\"\x01\x1f\b\t\f\r/\\\x7f", "u", "t", "s"};
    const std::string text = serialize(tok);
    EXPECT_EQ(text, "{\"token\":\"a\\n\\\"中文\\\"\\u0001\\u001f\\b\\t\\f\\r/\\\\\x7f\","
                    "\"uid\":\"u\",\"times\":\"t\",\"sign\":\"s\"}");
    auto back = deserialize<LoginTokenInfo>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, tok);

    // The page's own order and extra keys do not survive a read and write.
    auto page = deserialize<LoginTokenInfo>(R"({"sign":"s","extra":1,"times":"t","uid":"u","token":"k"})");
    ASSERT_TRUE(page);
    EXPECT_EQ(serialize(*page), R"({"token":"k","uid":"u","times":"t","sign":"s"})");

    // Text that is not UTF-8 still writes.
    EXPECT_EQ(serialize(AppInfo{"\xff", "", "", ""}), "{\"id\":\"\xEF\xBF\xBD\",\"random\":\"\",\"times\":\"\",\"sign\":\"\"}");
}

TEST(JsonRecWrite, ListRows) {
    EXPECT_EQ(serialize(std::vector<DownTaskResInfo>{}), "[]");
    // The two rows differ in the delicate fields: an empty result against one with text, an empty
    // flext, and both values of flexsit.
    DownTaskResInfo a{"t", "n", "p", "txt", 10, false, 5, std::nullopt, 10, 0};
    DownTaskResInfo b{"t2", "n2", "p2", "", 0, true, 1, "错误", 3, 4};
    EXPECT_EQ(serialize(std::vector<DownTaskResInfo>{a, b}),
              R"([{"tid":"t","name":"n","path":"p","flext":"txt","flsz":10,"flexsit":false,)"
              R"("status":5,"result":null,"downsz":10,"speedln":0},)"
              R"({"tid":"t2","name":"n2","path":"p2","flext":"","flsz":0,"flexsit":true,)"
              R"("status":1,"result":"错误","downsz":3,"speedln":4}])");
    // flsz is the largest unsigned 64-bit value, which would come out wrong if it passed through a
    // signed integer or a double. The status of -1 shows that this field is signed.
    UpnTaskResInfo u{"t", "n", "p", "unkwon", 18446744073709551615ull, true, -1, std::nullopt, 1, 2};
    EXPECT_EQ(serialize(u),
              R"({"tid":"t","name":"n","path":"p","flext":"unkwon","flsz":18446744073709551615,)"
              R"("flexsit":true,"status":-1,"result":null,"upnsz":1,"speedln":2})");
}

// The text is compared before it is read back, so a writer and reader that agree on the same
// mistake still fail. ASSERT_TRUE needs a void function and leaves only this helper, so the
// calling test carries on with its next record.
template <class T>
void round_trip(const T& v, std::string_view want) {
    std::string text = serialize(v);
    EXPECT_EQ(text, want);
    auto back = deserialize<T>(text);
    ASSERT_TRUE(back) << back.error().msg;
    EXPECT_EQ(*back, v) << want;
}

TEST(JsonRecWrite, RoundTripOfEveryRecord) {
    round_trip(AppInfo{"id20", "r", "2024", "s"}, R"({"id":"id20","random":"r","times":"2024","sign":"s"})");
    round_trip(LoginTokenInfo{"k", "u", "t", "s"}, R"({"token":"k","uid":"u","times":"t","sign":"s"})");
    // The lowest i32 is written as a subtraction because 2147483648 alone does not fit an int.
    // Together the two fields cover both ends of the range.
    round_trip(AppSettings{-2147483647 - 1, 2147483647},
               R"({"downlen":-2147483648,"upnlen":2147483647})");
    // databts carries JSON text as a plain string: its quotes come out escaped, and it is not
    // embedded as an object.
    round_trip(DownloadTaskItFile{"u1", "f", "s", sample_tns(), {"n", "p"}, 7, "失败", R"({"k":"v"})"},
               R"({"uid":"u1","fltms":"f","sign":"s","tns":{"tid":"t1","tms":"tm","sign":"sg",)"
               R"("downhost":"https://h/","flname":"名字.txt","flext":"txt","flsz":42},)"
               R"("loc":{"name":"n","downpath":"p"},"status":7,"result":"失败","databts":"{\"k\":\"v\"}"})");
    UpcheckReqInfo up = sample_up();
    round_trip(UploadTaskItFile{"f", "s", up, 1, std::nullopt, std::nullopt, "slv"},
               R"({"fltms":"f","sign":"s","info":{"uid":"u","tid":"t2","fenlei":"f","amts":"a",)"
               R"("boxid":null,"name":"n","path":"/tmp/x","size":7,"uphost":"uh","uphosts":"https://up/",)"
               R"("times":"tm","sign":"sg"},"status":1,"result":null,"databts":null,"slv_name":"slv"})");
    // The upload record above holds its own copy with an empty boxid. Setting it now lets the list
    // case show the same field with a value.
    up.boxid = "b";
    round_trip(std::vector<UpcheckReqInfo>{up},
               R"([{"uid":"u","tid":"t2","fenlei":"f","amts":"a","boxid":"b","name":"n","path":"/tmp/x",)"
               R"("size":7,"uphost":"uh","uphosts":"https://up/","times":"tm","sign":"sg"}])");
    round_trip(OpenWindowInfo{true, false, "u", 1, 2, true},
               R"({"ismodal":true,"ischild":false,"uri":"u","width":1,"height":2,"nosize":true})");
    round_trip(PutWindowInfo{}, R"({"width":null,"height":null,"nosize":null})");
    round_trip(DownTaskInfo{sample_tns(), {"n", "p"}},
               R"({"tns":{"tid":"t1","tms":"tm","sign":"sg","downhost":"https://h/","flname":"名字.txt",)"
               R"("flext":"txt","flsz":42},"loc":{"name":"n","downpath":"p"}})");
}

// A record declared elsewhere in a few lines, generic over its payload, with
// maps and optional records.
template <class T>
struct Envelope {
    std::int32_t code = 0;
    std::optional<std::string> msg;
    std::optional<T> data;
    // round_trip and the direct comparisons below need equality, which here compares member by
    // member.
    bool operator==(const Envelope&) const = default;
    // The order of the fields in this call is the order of the written keys and also the meaning
    // of the positions in the array form. Reordering it changes both.
    static constexpr auto json_record() {
        return jsonrec::record("Envelope", jsonrec::field<&Envelope::code>("code"),
                               jsonrec::field<&Envelope::msg>("msg"),
                               jsonrec::field<&Envelope::data>("data"));
    }
};

TEST(JsonRecRead, GenericRecords) {
    using E = Envelope<std::map<std::string, std::int64_t>>;
    round_trip(E{0, std::nullopt, std::map<std::string, std::int64_t>{{"a", -1}}},
               R"({"code":0,"msg":null,"data":{"a":-1}})");
    // The expected type named is that of the map's value, i64, so the error comes from the
    // innermost reader and not from the optional or the envelope around it.
    EXPECT_EQ(read_err<E>(R"({"code":0,"data":{"a":1.5}})"), type_err("floating point `1.5`", "i64"));
    EXPECT_EQ(read_err<E>(R"({"code":0,"data":[]})"), type_err("sequence", "a map"));
    EXPECT_EQ(read_err<Envelope<AppSettings>>(R"({"code":0,"data":{"downlen":1}})"),
              F(t::MISSING_FIELD, "upnlen"));
    // msg and data may be missing as keys, but an array has no names to show what was left out.
    // Two of three elements are therefore refused even though the third is optional.
    EXPECT_EQ(read_err<Envelope<AppSettings>>("[0,null]"),
              F(t::INVALID_LENGTH, "2", "struct Envelope with 3 elements"));
    auto e = deserialize<Envelope<AppSettings>>(R"([7,"m",null])");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (Envelope<AppSettings>{7, "m", std::nullopt}));
}

}  // namespace

namespace {

// Records become ordered JSON values in declared order; the sorted-key JSON
// type cannot take them, so their order is never lost by accident.
static_assert(!std::is_constructible_v<nlohmann::json, vasklib::entity::AppSettings>);
// A list qualifies through its element type, so a list of records needs no declaration of its own.
static_assert(jsonrec::Serializable<std::vector<vasklib::route::bean::UpcheckReqInfo>>);
// A double is refused at compile time, so a record with such a field cannot be written by
// accident.
static_assert(!jsonrec::Serializable<double>);

TEST(JsonRecWrite, OrderedJsonValue) {
    // The record converts implicitly here. Comparing the dump with serialize keeps the two writing
    // paths from drifting apart in key order or escaping.
    nlohmann::ordered_json j = DownTaskInfo{sample_tns(), {"n", "p"}};
    EXPECT_EQ(j.dump(), serialize(DownTaskInfo{sample_tns(), {"n", "p"}}));
    // A record can also sit inside an initializer list as one value among others, and its inner
    // keys keep their declared order there.
    nlohmann::ordered_json outer = {{"sha1s", "x"}, {"info", sample_up()}};
    EXPECT_EQ(outer.dump(), R"({"sha1s":"x","info":)" + serialize(sample_up()) + "}");
}

}  // namespace
