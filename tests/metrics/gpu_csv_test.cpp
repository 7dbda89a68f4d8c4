/*
 * Feeds fixed texts to the two parsers of GPU tool output and compares the resulting lists, order
 * included. Both skip lines they can't use and turn unreadable numbers into 0, so bad input never
 * shows up as an error. They differ in how they find values: the NVIDIA text has fixed positions
 * and sizes in MiB, the ROCm text a header that names its columns and sizes in bytes.
 */
#include <gtest/gtest.h>

#include "metrics/gpu_csv.hpp"
#include "tool_fixture.hpp"

namespace harlune::metrics {
namespace {

using protocol::GPU;
constexpr std::uint64_t MiB = 1 << 20;

TEST(ParseNvidiaCSV, Table) {
  struct Case {
    const char* name;
    const char* text;
    // Values are written as name, utilisation, used and total bytes. Utilisation may be a
    // fraction, but memory must be a whole number that isn't negative: "-1" and "1.5" both become
    // 0. A line needs four fields, and further ones are ignored.
    std::vector<GPU> want;
  } cases[] = {
      {"one GPU", "NVIDIA GeForce RTX 3090, 35, 1024, 8192\n",
       {{"NVIDIA GeForce RTX 3090", 35, 1'073'741'824ULL, 8'589'934'592ULL}}},
      {"N/A utilisation keeps memory", "Tesla T4, [N/A], 100, 15360", {{"Tesla T4", 0, 100 * MiB, 15360 * MiB}}},
      {"several in order, blank lines and short lines skipped",
       "\n  A, 1.5, 1, 2\nbroken line\nB,2,3\n\nC , 99 , 4 , 8 , extra\n",
       {{"A", 1.5, 1 * MiB, 2 * MiB}, {"C", 99, 4 * MiB, 8 * MiB}}},
      {"non-numbers count as 0", "G, abc, -1, 1.5", {{"G", 0, 0, 0}}},
      {"nothing printed", "", {}},
      {"only white space", " \n\t\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseNvidiaCSV(c.text), c.want) << c.name;
}

TEST(ParseRocmCSV, Table) {
  // The total precedes the used amount here, so card0's 17163091968 and 10854400 appear swapped in
  // the expected value. Of the rows, "system" and "car" are dropped, while a bare "card" is kept.
  const char* header = "device,GPU use (%),VRAM Total Memory (B),VRAM Total Used Memory (B)\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<GPU> want;
  } cases[] = {
      {"two cards, summary line ignored",
       std::string(header) + "card0,12,17163091968,10854400\ncard1,0.5,8573157376,0\nsystem,1,2,3\n",
       {{"card0", 12, 10854400, 17163091968ULL}, {"card1", 0.5, 0, 8573157376ULL}}},
      {"no gpu use column: util 0", "device,VRAM Total Memory (B),VRAM Total Used Memory (B)\ncard0,100,40\n",
       {{"card0", 0, 40, 100}}},
      {"column names matched ignoring case", "Device,gpu USE (%),vram TOTAL memory (B),Vram Total USED Memory (B)\ncard3,7,10,5",
       {{"card3", 7, 5, 10}}},
      {"used listed before total: the first match is the total column",
       "device,VRAM Total Used Memory (B),VRAM Total Memory (B)\ncard0,5,10\n", {{"card0", 0, 5, 5}}},
      {"short line: missing columns read 0", std::string(header) + "card0,33\n", {{"card0", 33, 0, 0}}},
      {"non-numbers count as 0", std::string(header) + "card0,N/A,x,12\n", {{"card0", 0, 12, 0}}},
      {"name kept as it stands; too-short names skipped", std::string(header) + "car,1,2,3\ncard,1,2,3\n",
       {{"card", 1, 3, 2}}},
      {"header only", header, {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRocmCSV(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace harlune::metrics
