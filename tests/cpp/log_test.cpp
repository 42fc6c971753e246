/*
 * Checks that log calls reach the installed sink with logger, level, format and arguments, that
 * enabled() answers as the sink does, and that nothing is recorded once the sink is removed.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

namespace {

struct Recorder : kestrum::log::Sink {
  std::vector<std::string> lines;
  bool enabled(std::string_view, int level) override { return level >= kestrum::log::INFO; }
  void write(std::string_view logger, int level, std::string_view format, const std::vector<kestrum::log::Arg>& args,
             bool) override {
    std::string line = std::string(logger) + ":" + std::to_string(level) + ":" + std::string(format);
    // Only string arguments are appended, each after a '|', so the recorded line shows which
    // arguments arrived.
    for (auto& a : args)
      if (auto s = std::get_if<std::string>(&a)) line += "|" + *s;
    lines.push_back(line);
  }
};

TEST(Log, RecordsReachTheInstalledSinkWithFormatAndArguments) {
  Recorder r;
  kestrum::log::set_sink(&r);
  kestrum::log::debug("kestrum.sepa", "load module %s", {std::string("kestrum.sepa")});
  EXPECT_TRUE(kestrum::log::enabled("kestrum", kestrum::log::INFO));
  EXPECT_FALSE(kestrum::log::enabled("kestrum", kestrum::log::DEBUG));
  // From here on there is no sink, so the info record is dropped and only the debug line remains.
  kestrum::log::set_sink(nullptr);
  kestrum::log::info("kestrum", "dropped");
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], "kestrum.sepa:10:load module %s|kestrum.sepa");
}

}  // namespace
