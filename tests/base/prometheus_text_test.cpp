/*
 * Checks the metric types and the Writer that renders them as Prometheus text. Counters, gauges,
 * histograms and labelled families are filled first, then added to a Writer, whose Text() is
 * compared as a whole, so order and line breaks count. The remaining cases cover the helpers for
 * escaping, number formatting and status labels.
 */
#include "base/prometheus_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace harlune::prom {
namespace {

TEST(PrometheusText, WritesEachKindWithHelpAndTypeOnce) {
  Counter requests;
  requests.Add();
  requests.Add(2);
  Gauge temperature;
  temperature.Set(-1.5);
  // With picks a series by its label values, given in the order of these names. The two calls for
  // 200 and chat reach the same counter, so it ends at 4 + 1 = 5.
  Family<Counter> byCode({"code", "route"});
  byCode.With({"200", "chat"}).Add(4);
  byCode.With({"404", "other"}).Add();
  byCode.With({"200", "chat"}).Add();

  Writer w;
  w.Add("app_requests_total", "Requests served.", requests);
  w.Add("app_temperature_celsius", "Temperature now.", temperature);
  w.Add("app_answers_total", "Answers by code.", byCode);
  EXPECT_EQ(w.Text(),
            "# HELP app_requests_total Requests served.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total 3\n"
            "# HELP app_temperature_celsius Temperature now.\n"
            "# TYPE app_temperature_celsius gauge\n"
            "app_temperature_celsius -1.5\n"
            "# HELP app_answers_total Answers by code.\n"
            "# TYPE app_answers_total counter\n"
            "app_answers_total{code=\"200\",route=\"chat\"} 5\n"
            "app_answers_total{code=\"404\",route=\"other\"} 1\n");
}

TEST(PrometheusText, SamplesOfOneFamilyStayTogetherWhereverTheyAreAdded) {
  Writer w;
  Label a[] = {{"kind", "a"}};
  Label b[] = {{"kind", "b"}};
  // The second x_total sample is added after y but has to be printed next to the first, because
  // the text format wants the lines of one metric in a single group.
  w.Sample("x_total", Type::Counter, "First help.", a, std::uint64_t{1});
  w.Sample("y", Type::Gauge, "Y.", {}, 2.0);
  // A second declaration keeps the first help and type.
  w.Sample("x_total", Type::Gauge, "Second help.", b, std::uint64_t{3});
  EXPECT_EQ(w.Text(),
            "# HELP x_total First help.\n"
            "# TYPE x_total counter\n"
            "x_total{kind=\"a\"} 1\n"
            "x_total{kind=\"b\"} 3\n"
            "# HELP y Y.\n"
            "# TYPE y gauge\n"
            "y 2\n");
}

TEST(PrometheusText, EscapesLabelValuesAndHelp) {
  // Both forms escape backslashes and newlines. Only label values escape the double quote, because
  // they are written between quotes and help text is not.
  struct Case {
    std::string in, label, help;
  } cases[] = {
      {"plain", "plain", "plain"},
      {R"(back\slash)", R"(back\\slash)", R"(back\\slash)"},
      {R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)", R"(\\"\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeLabelValue(c.in), c.label);
    EXPECT_EQ(EscapeHelp(c.in), c.help);
  }
  Writer w;
  Label l[] = {{"path", "a\"b\\c\nd"}};
  w.Sample("z", Type::Gauge, "Line one\nline two \\ end", l, 1.0);
  EXPECT_EQ(w.Text(),
            "# HELP z Line one\\nline two \\\\ end\n"
            "# TYPE z gauge\n"
            "z{path=\"a\\\"b\\\\c\\nd\"} 1\n");
}

TEST(PrometheusText, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  // The bounds give four buckets, the last being +Inf at index 3. Observations 0.05 and 0.1 make
  // 2, then 0.7 and 1.0 make 4, 2.0 makes 5 and 7.0 makes 6.
  Histogram h({0.1, 1, 2.5});
  for (double v : {0.05, 0.1, 0.7, 1.0, 2.0, 7.0, std::numeric_limits<double>::quiet_NaN()}) h.Observe(v);
  // A value equal to a bound falls in that bound's bucket; NaN nowhere.
  EXPECT_EQ(h.Cumulative(0), 2u);
  EXPECT_EQ(h.Cumulative(1), 4u);
  EXPECT_EQ(h.Cumulative(2), 5u);
  EXPECT_EQ(h.Cumulative(3), 6u);
  // NaN is left out of the count and the sum, as adding it once would turn the sum into NaN for
  // good.
  EXPECT_EQ(h.Count(), 6u);
  // The sum is 0.05 + 0.1 + 0.7 + 1 + 2 + 7. Some of these have no exact binary form, so the
  // comparison allows for rounding.
  EXPECT_DOUBLE_EQ(h.Sum(), 10.85);

  // The second argument supplies the bucket bounds for the series that With creates.
  Family<Histogram> byRoute({"route"}, Histogram({0.5}));
  byRoute.With({"chat"}).Observe(0.25);
  byRoute.With({"chat"}).Observe(3);
  Writer w;
  w.Add("d_seconds", "Durations.", byRoute);
  EXPECT_EQ(w.Text(),
            "# HELP d_seconds Durations.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{route=\"chat\",le=\"0.5\"} 1\n"
            "d_seconds_bucket{route=\"chat\",le=\"+Inf\"} 2\n"
            "d_seconds_sum{route=\"chat\"} 3.25\n"
            "d_seconds_count{route=\"chat\"} 2\n");
}

TEST(PrometheusText, AFamilyWithNoSeriesStillDeclaresItself) {
  // The help and type lines are written even before a first series exists, so a scraper already
  // learns of the metric.
  Family<Counter> none({"code"});
  Writer w;
  w.Add("n_total", "Nothing yet.", none);
  EXPECT_EQ(w.Text(), "# HELP n_total Nothing yet.\n# TYPE n_total counter\n");
}

TEST(PrometheusText, ValuesReadBackExactly) {
  struct Case {
    double in;
    std::string out;
  } cases[] = {
      {0, "0"},
      {3, "3"},
      {0.005, "0.005"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.in), c.out) << c.out;
  // Byte counts past 2^53 stay exact as integers.
  Writer w;
  // The largest 64-bit value needs the integer path: as a double it would round up to
  // 18446744073709551616.
  w.Sample("big_bytes_total", Type::Counter, "Big.", {}, std::uint64_t{18446744073709551615u});
  EXPECT_NE(w.Text().find("big_bytes_total 18446744073709551615\n"), std::string::npos);
}

TEST(PrometheusText, StatusLabelsStayAFixedSet) {
  // Listed codes keep their own label and others fall back to their class, so 206 becomes "2xx".
  // Numbers outside the known classes share "other", which keeps odd statuses from creating new
  // series.
  struct Case {
    int status;
    std::string label;
  } cases[] = {{200, "200"}, {404, "404"}, {499, "499"}, {503, "503"}, {206, "2xx"},
               {418, "4xx"}, {599, "5xx"}, {0, "other"}, {999, "other"}, {-1, "other"}};
  for (const Case& c : cases) EXPECT_EQ(StatusLabel(c.status), c.label) << c.status;
}

}  // namespace
}  // namespace harlune::prom
