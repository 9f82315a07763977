// Display widths and the byte forms of the output modes for given rows.
#include "Output.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "Printable.h"

namespace {

// Renders rows with a fresh Printer into a memory stream and returns the exact bytes. The inner
// scope destroys the Printer before fclose, so it never outlives the stream it was given.
std::string Print(const OutputSettings& s, const std::vector<std::string>& columns,
                  const std::vector<std::vector<std::optional<std::string>>>& rows) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buf, &size);
  {
    std::unique_ptr<Printer> p = MakePrinter(s, out);
    for (const auto& r : rows) {
      std::vector<const char*> values;
      std::vector<int> lengths;
      for (const auto& v : r) {
        // A nullopt becomes a null pointer with length 0, which keeps it distinct from an empty
        // string. The pointers borrow from rows, which outlives the Row call.
        values.push_back(v ? v->data() : nullptr);
        lengths.push_back(v ? static_cast<int>(v->size()) : 0);
      }
      p->Row(vorn::RowView{columns, values.data(), lengths.data(), 0});
    }
    p->End();
  }
  // open_memstream brings buf and size up to date only on a flush or close, so the copy must
  // follow fclose. The buffer is the caller's to free.
  fclose(out);
  std::string text(buf, size);
  free(buf);
  return text;
}

TEST(Output, DisplayWidthCountsTerminalColumns) {
  setlocale(LC_CTYPE, "C.UTF-8");
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  // Columns differ from bytes: ü is two bytes in one column, while each of the two characters
  // below is three bytes in two columns.
  EXPECT_EQ(DisplayWidth("ümlaut"), 6u);
  EXPECT_EQ(DisplayWidth("漢字"), 4u);
  EXPECT_EQ(DisplayWidth("e\xcc\x81"), 1u);  // e and a combining acute accent
  EXPECT_EQ(DisplayWidth("\xff\xfe"), 2u);   // not UTF-8: one column a byte
}

// Values that the terminal must not interpret and that other modes pass on.
TEST(Output, ControlBytesAreVisibleInTablesAndExactElsewhere) {
  setlocale(LC_CTYPE, "C.UTF-8");
  // The explicit length 8 keeps the embedded NUL; without it the string would end after c, at 5
  // bytes.
  std::string odd = std::string("a\rb\tc\0d\x03", 8);
  OutputSettings s;
  s.mode = OutputMode::kTable;
  // Escaped, the value takes 14 columns, and a blank on each side makes the rule 16 dashes. The
  // name is centred with 6 of the 13 spare columns on its left, after the margin.
  EXPECT_EQ(Print(s, {"v"}, {{odd}}), "       v\n----------------\n a\\rb\\tc\\0d\\x03\n(1 row)\n");
  s.mode = OutputMode::kCsv;
  EXPECT_EQ(Printable(Print(s, {"v"}, {{odd}})), Printable("v\n\"" + odd + "\"\n"));
  s.mode = OutputMode::kJson;
  EXPECT_EQ(Print(s, {"v"}, {{odd}}), "[{\"v\":\"a\\rb\\tc\\u0000d\\u0003\"}]\n");
  s.mode = OutputMode::kLine;
  EXPECT_EQ(Printable(Print(s, {"v"}, {{odd}})), Printable("v = " + odd + "\n"));
}

TEST(Output, NullTextAndHeaderSettings) {
  OutputSettings s;
  s.null = "(null)";
  s.header = false;
  s.mode = OutputMode::kTable;
  EXPECT_EQ(Print(s, {"a", "b"}, {{std::nullopt, std::string("x")}}), " (null) | x\n(1 row)\n");
  s.mode = OutputMode::kCsv;
  EXPECT_EQ(Print(s, {"a", "b"}, {{std::nullopt, std::string("x")}}), "(null),x\n");
  s.mode = OutputMode::kJson;  // json has its own null
  // The keys stay although header is false.
  EXPECT_EQ(Print(s, {"a", "b"}, {{std::nullopt, std::string("x")}}),
            "[{\"a\":null,\"b\":\"x\"}]\n");
}

TEST(Output, NoRowsPrintNothing) {
  for (OutputMode m : {OutputMode::kTable, OutputMode::kBox, OutputMode::kCsv, OutputMode::kJson,
                       OutputMode::kLine}) {
    OutputSettings s;
    s.mode = m;
    SCOPED_TRACE(OutputModeName(m));
    // Not even a "(0 rows)" line or an empty JSON array is expected.
    EXPECT_EQ(Print(s, {"a"}, {}), "");
  }
}

TEST(Output, ModeNamesRoundTrip) {
  for (const char* name : {"table", "box", "csv", "json", "line", "raw"}) {
    OutputMode m;
    // m is uninitialised until a parse succeeds, so a failure has to end the test before m is
    // read.
    ASSERT_TRUE(ParseOutputMode(name, &m)) << name;
    EXPECT_STREQ(OutputModeName(m), name);
  }
  OutputMode m;
  EXPECT_FALSE(ParseOutputMode("html", &m));
}

}  // namespace

namespace {

// Table mode prints once the first 1,000 rows have set the widths, before
// the reply ends; a later, wider row is shown as it comes, widening only its
// own line; the count comes at the end.
TEST(Output, TableRowsAfterTheFirstBatchArePrintedAsTheyCome) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buf, &size);
  OutputSettings s;
  std::unique_ptr<Printer> p = MakePrinter(s, out);
  const std::vector<std::string> columns = {"n", "name"};
  auto row = [&](const std::string& n, const std::string& name) {
    const char* values[] = {n.data(), name.data()};
    const int lengths[] = {static_cast<int>(n.size()), static_cast<int>(name.size())};
    p->Row(vorn::RowView{columns, values, lengths, 0});
  };
  // One row short of the batch. The modulo keeps n to one digit, so "1000" alone sets that
  // column's width to 4.
  for (int i = 1; i <= 999; i++) row(std::to_string(i % 10), "ab");
  fflush(out);
  EXPECT_EQ(size, 0u) << "printed before the widths were set";
  row("1000", "ab");
  fflush(out);
  const std::string head = "  n   | name\n------+------\n    1 | ab\n";
  ASSERT_GE(size, head.size());
  EXPECT_EQ(std::string(buf, head.size()), head);
  // 11 is the length of the expected line, as 34 and 12 are below. Each flush may move buf, so the
  // tail is located afresh from buf and size.
  EXPECT_EQ(std::string(buf + size - 11), " 1000 | ab\n");
  row("12345678", "wider than the column");
  fflush(out);
  EXPECT_EQ(std::string(buf + size - 34), " 12345678 | wider than the column\n");
  p->End();
  fclose(out);
  EXPECT_EQ(std::string(buf + size - 12), "(1001 rows)\n");
  free(buf);
}

}  // namespace
