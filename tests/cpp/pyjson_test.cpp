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

TEST(PyJson, RefusesWhatPythonCannotHold) {
  EXPECT_THROW(kestrum::py_json_dumps("bad \xc3"), kestrum::UnicodeError);
  EXPECT_THROW(kestrum::py_json_dumps("\xed\xa0\x80"), kestrum::UnicodeError);  // encoded surrogate
  EXPECT_THROW(kestrum::py_json_dumps("\xc0\xaf"), kestrum::UnicodeError);      // overlong
  EXPECT_THROW(kestrum::py_json_dumps(ordered_json::binary({1, 2})), kestrum::TypeError);
}

}  // namespace
