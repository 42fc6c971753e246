#include "core/pyjson.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "pdf_tools.hpp"

using nlohmann::ordered_json;

namespace {

struct JsonCase {
  const char* name;
  ordered_json value;
};

// Python's own json.dumps is the oracle: every case is written by both,
// with the keyword arguments `options` (Python syntax) given to json.dumps.
std::string python_dumps(const std::string& json_text, const std::string& options = "") {
  char path[] = "/tmp/kestrum-pyjson-XXXXXX";
  int fd = mkstemp(path);
  {
    std::ofstream f(path);
    f << json_text;
  }
  close(fd);
  std::string cmd = std::string(
                        "python3 -c 'import json,sys,collections;"
                        "v=json.load(open(sys.argv[1]),object_pairs_hook=collections.OrderedDict);"
                        "sys.stdout.write(json.dumps(v," +
                        options + "))' ") +
                    path;
  std::string out = pdf_test::run(cmd, false).out;
  std::remove(path);
  return out;
}

class PyJsonOracle : public ::testing::TestWithParam<JsonCase> {};

TEST_P(PyJsonOracle, MatchesPythonJsonDumps) {
  const auto& value = GetParam().value;
  EXPECT_EQ(kestrum::py_json_dumps(value), python_dumps(value.dump()));
  EXPECT_EQ(kestrum::py_json_dumps(value, {.indent = 2, .sort_keys = true}),
            python_dumps(value.dump(), "indent=2,sort_keys=True"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PyJsonOracle,
    ::testing::Values(JsonCase{"null", nullptr},
                      JsonCase{"scalars", ordered_json::array({true, false, nullptr, 0, -7, 18446744073709551615ull})},
                      JsonCase{
                          "insertion_order",
                          ordered_json{{"z", 1}, {"a", ordered_json::array({1, 2})}, {"m", ordered_json::object()}}},
                      JsonCase{"escapes", "quote \" backslash \\ nl \n cr \r tab \t bs \b ff \f ctl \x01 del \x7f /"},
                      JsonCase{"non_ascii", "M\xc3\xbcller \xe2\x82\xac \xef\xbf\xbf"},
                      JsonCase{"surrogate_pair", "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
                      JsonCase{"floats", ordered_json::array({1.0, 0.1, -0.0, 1e16, 1e15, 123456789012345678.0, 0.0001,
                                                              0.00001, 1.5e-7, 2.5e300, 3.141592653589793, 100.0})},
                      JsonCase{"nested", ordered_json{{"mandate", {{"reference", "M-1"}, {"recurrent", true}}},
                                                      {"empty", ordered_json::array()}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PyJson, FloatSpecialsAsPythonWritesThem) {
  auto v = ordered_json::array({std::nan(""), HUGE_VAL, -HUGE_VAL});
  EXPECT_EQ(kestrum::py_json_dumps(v), "[NaN, Infinity, -Infinity]");
}

struct NumberCase {
  const char* name;
  std::string text;
  size_t pos;         // where the refused number begins, in characters
  std::string where;  // its keys and indexes, as Python subscribes
};

class PyJsonNumberOutOfRange : public ::testing::TestWithParam<NumberCase> {};

// Python reads these (the integers exactly, the rest as infinities or NaN);
// held as nlohmann holds them, a write would change them, and nlohmann reads
// no NaN or Infinity at all. By its keys, the error names the value alone.
TEST_P(PyJsonNumberOutOfRange, IsRefusedWhereItBegins) {
  const NumberCase& c = GetParam();
  try {
    kestrum::parse_json(c.text);
    ADD_FAILURE() << "read";
  } catch (const kestrum::JSONDecodeError& e) {
    EXPECT_EQ(e.msg(), "number out of range");
    EXPECT_EQ(e.doc(), c.text);
    EXPECT_EQ(e.pos(), c.pos);
    EXPECT_EQ(e.where(), c.where);
    EXPECT_TRUE(e.by_position());
    // A value at the top has no keys: still named by its place.
    const kestrum::JSONDecodeError named = e.by_keys();
    EXPECT_EQ(named.msg(), c.where.empty() ? e.msg() : "number out of range at " + c.where);
    EXPECT_EQ(named.by_position(), c.where.empty());
    if (!c.where.empty()) { EXPECT_EQ(named.message(), named.msg()); }
    EXPECT_EQ(named.doc(), e.doc());
    EXPECT_EQ(named.pos(), e.pos());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PyJsonNumberOutOfRange,
    ::testing::Values(
        NumberCase{"float_overflow", "[1e400]", 1, "[0]"}, NumberCase{"negative_overflow", "[-1e400]", 1, "[0]"},
        NumberCase{"huge_exponent", "[1.5E99999999999999999999]", 1, "[0]"},
        NumberCase{"integer_beyond_a_double", "[" + std::string(400, '9') + "]", 1, "[0]"},
        NumberCase{"integer_beyond_64_bits", "[18446744073709551616]", 1, "[0]"},
        NumberCase{"integer_below_64_bits", "[-9223372036854775809]", 1, "[0]"},
        // Counted past numbers, digits and escaped quotes in strings and keys.
        NumberCase{"after_others", R"({"a1": "1e400 \"2", "b": [1, -2.5e3, true], "c": 1e400})", 49, "['c']"},
        // Characters, not bytes, as Python counts.
        NumberCase{"after_non_ascii", "[\"\xc3\xa4\", 1e400]", 6, "[1]"},
        // The words Python's writer puts for the floats that are no number.
        NumberCase{"nan", "[NaN]", 1, "[0]"}, NumberCase{"infinity", "[Infinity]", 1, "[0]"},
        NumberCase{"minus_infinity", "[-Infinity]", 1, "[0]"},
        NumberCase{"word_after_words_in_strings", R"({"NaN": "-Infinity", "b": {"c": -Infinity}})", 32, "['b']['c']"},
        NumberCase{"word_after_non_ascii", "{\"\xc3\xa4\": NaN}", 6, "['\xc3\xa4']"},
        // Past closed objects and arrays, in one within an array.
        NumberCase{"nested", R"({"a": [{"b": [1, 2]}, [], {"it's": [null, "x", 1e400]}]})", 47,
                   R"(['a'][2]["it's"][2])"},
        NumberCase{"top_level", "1e400", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// What nlohmann holds of these is what Python reads, so both write the same.
TEST(PyJson, NumbersWithinRangeAreReadAsPythonReadsThem) {
  const std::string text = "[1e-400, -1e-400, 1e-310, 1.7976931348623157e308, 18446744073709551615, "
                           "-9223372036854775808, -0, 0.1, 1E2, " + std::string(300, '9') + ".5]";
  EXPECT_EQ(kestrum::py_json_dumps(kestrum::parse_json(text)), python_dumps(text));
}

TEST(PyJson, ReadingReportsSyntaxErrorsAsPythonDoes) {
  try {
    kestrum::parse_json("{\"a\": [1, 2}");
    ADD_FAILURE() << "read";
  } catch (const kestrum::JSONDecodeError& e) {
    EXPECT_EQ(e.pos(), 11u);  // the "}" where Python expects ","
  }
  EXPECT_THROW(kestrum::parse_json("[1] 2"), kestrum::JSONDecodeError);
  // No value is due there, or the word is none of Python's: the reader's
  // own error.
  for (const char* text : {"[1 NaN]", "{NaN: 1}", "[-NaN]", "[nan]", "[Inf]", "[Infinit]"}) {
    try {
      kestrum::parse_json(text);
      ADD_FAILURE() << text;
    } catch (const kestrum::JSONDecodeError& e) {
      EXPECT_NE(e.msg(), "number out of range") << text;
    }
  }
}

TEST(PyJson, RefusesWhatPythonCannotHold) {
  EXPECT_THROW(kestrum::py_json_dumps("bad \xc3"), kestrum::UnicodeError);
  EXPECT_THROW(kestrum::py_json_dumps("\xed\xa0\x80"), kestrum::UnicodeError);  // encoded surrogate
  EXPECT_THROW(kestrum::py_json_dumps("\xc0\xaf"), kestrum::UnicodeError);      // overlong
  EXPECT_THROW(kestrum::py_json_dumps(ordered_json::binary({1, 2})), kestrum::TypeError);
}

}  // namespace
