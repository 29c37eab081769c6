/*
 * Exercises Value's JSON reading and writing and its typed accessors with gtest. The cases fix
 * rules that other code relies on. Int and Double stay separate kinds through a round trip. A read
 * of the wrong kind returns the caller's fallback instead of converting. Malformed or too deeply
 * nested JSON gives an empty optional.
 */
#include "platform/host/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quilm::host {
namespace {

// An integer literal that fits int64 parses as Int. One past INT64_MAX, or any literal with a
// point or exponent, parses as Double. A Double prints with a fraction or exponent (1e3 gives
// 1000.0), so a second parse keeps its kind.
TEST(ValueTest, IntegersAndDoublesStayApartThroughJson) {
    struct Case {
        const char* json;
        Value::Kind kind;
        const char* back;  // what toJson writes
    };
    const Case cases[] = {
        {"0", Value::Kind::Int, "0"},
        {"-42", Value::Kind::Int, "-42"},
        {"9223372036854775807", Value::Kind::Int, "9223372036854775807"},
        {"9223372036854775808", Value::Kind::Double, "9.223372036854776e+18"},
        {"1.0", Value::Kind::Double, "1.0"},
        {"1e3", Value::Kind::Double, "1000.0"},
        {"0.1", Value::Kind::Double, "0.1"},
        {"-2.5e-3", Value::Kind::Double, "-0.0025"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto v = Value::fromJson(c.json);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->kind(), c.kind);
        EXPECT_EQ(v->toJson(), c.back);
        // Compares two optionals, so it checks both that the printed text parses and that
        // equality, kind included, holds.
        EXPECT_EQ(Value::fromJson(v->toJson()), v);  // reads back as the same kind and value
    }
    EXPECT_NE(Value(1), Value(1.0));
}

TEST(ValueTest, TypedReadsFallBackAndNeverConvertUndefinedNumbers) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(Value(std::nan("")).asInt(7), 7);
    EXPECT_EQ(Value(inf).asInt(7), 7);
    EXPECT_EQ(Value(-inf).asInt(7), 7);
    EXPECT_EQ(Value(1e300).asInt(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(Value(-1e300).asInt(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(Value(4.9).asInt(), 4);
    EXPECT_EQ(Value(-4.9).asInt(), -4);
    EXPECT_EQ(Value("12").asInt(3), 3);  // text is not a number
    EXPECT_EQ(Value(true).asInt(3), 3);
    EXPECT_DOUBLE_EQ(Value(3).asDouble(), 3.0);
    EXPECT_EQ(Value(1).asBool(false), false);
    EXPECT_EQ(Value(5).asString("x"), "x");
    EXPECT_TRUE(Value("a").asArray().empty());
    EXPECT_TRUE(Value().asObject().empty());
    // The largest size_t is already clamped to INT64_MAX by the unsigned constructor, before asInt
    // sees it.
    EXPECT_EQ(Value(size_t{18446744073709551615ull}).asInt(), std::numeric_limits<int64_t>::max());
}

TEST(ValueTest, MembersAndElements) {
    auto v = *Value::fromJson(R"({"a":[1,{"b":null}],"s":"x"})");
    EXPECT_TRUE(v.has("a"));
    EXPECT_FALSE(v.has("z"));
    EXPECT_TRUE(v["z"].isNull());
    // Chained lookups through a missing key, an index past the end or a member of a non-object all
    // end in null. has still tells a present null member from an absent one.
    EXPECT_TRUE(v["a"][1]["b"].isNull());
    EXPECT_TRUE(v["a"][1].has("b"));
    EXPECT_TRUE(v["a"][5].isNull());
    EXPECT_TRUE(v["s"]["x"].isNull());  // member of a non-object
    EXPECT_EQ(v["a"][0].asInt(), 1);
}

TEST(ValueTest, StringsRoundTripWithEscapesAndUnicode) {
    Value s(std::string("q\"b\\ \n\t\x01 \xE4\xB8\xAD \xF0\x9F\x98\x80"));
    EXPECT_EQ(s.toJson(), "\"q\\\"b\\\\ \\n\\t\\u0001 \xE4\xB8\xAD \xF0\x9F\x98\x80\"");
    EXPECT_EQ(Value::fromJson(s.toJson()), s);
    // Escaped BMP character and surrogate pair decode to UTF-8.
    EXPECT_EQ(Value::fromJson(R"("\u4e2d\ud83d\ude00\/")")->asString(), "\xE4\xB8\xAD\xF0\x9F\x98\x80/");
}

TEST(ValueTest, NonFiniteDoublesBecomeNullInJson) {
    Object o{{"nan", Value(std::nan(""))}, {"inf", Value(std::numeric_limits<double>::infinity())}};
    // Keys print in std::map order, so inf comes before nan.
    EXPECT_EQ(Value(o).toJson(), R"({"inf":null,"nan":null})");
}

TEST(ValueTest, MalformedJsonIsRejected) {
    const char* bad[] = {
        "",    "{",   "[1,]",  "{\"a\":}", "{a:1}", "01",       "1.",          "-",           ".5",        "1e",
        "tru", "nul", "\"abc", "\"\\x\"",  "[1] 2", "\"\x01\"", "\"\\ud83d\"", "\"\\ude00\"", "{\"a\" 1}", "[1 2]",
    };
    for (const char* text : bad) EXPECT_FALSE(Value::fromJson(text)) << text;
    // Nesting is capped rather than recursing without bound.
    EXPECT_FALSE(Value::fromJson(std::string(100000, '[') + std::string(100000, ']')));
    EXPECT_TRUE(Value::fromJson(std::string(100, '[') + std::string(100, ']')));
    EXPECT_TRUE(Value::fromJson(" \t\n{ \"a\" : [ ] }\r\n"));
}

}  // namespace
}  // namespace quilm::host
