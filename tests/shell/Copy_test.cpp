// What \copy reads: its words, csv records and json rows, and the SQL
// literals it sends.
#include "Copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Copy, TheCommandsWords) {
  struct Case {
    const char* arg;
    bool ok;
    std::string source, file;
    bool from, json, header;
  } cases[] = {
      {"t FROM 'a b.csv'", true, "t", "a b.csv", true, false, false},
      {"\"my t\" to x.json JSON", true, "\"my t\"", "x.json", false, true, false},
      {"(SELECT a, ')' FROM t) TO 'it''s.csv' csv header", true, "(SELECT a, ')' FROM t)",
       "it's.csv", false, false, true},
      {"t 'a.csv'", false, "", "", false, false, false},
      {"t FROM", false, "", "", false, false, false},
      {"t FROM 'never ends", false, "", "", false, false, false},
      {"t TO a.csv xml", false, "", "", false, false, false},
      {"(SELECT 1) FROM a.csv", false, "", "", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    CopySpec spec;
    std::string why;
    ASSERT_EQ(ParseCopy(c.arg, &spec, &why), c.ok) << why;
    if (!c.ok) continue;
    EXPECT_EQ(spec.source, c.source);
    EXPECT_EQ(spec.file, c.file);
    EXPECT_EQ(spec.from, c.from);
    EXPECT_EQ(spec.json, c.json);
    EXPECT_EQ(spec.header, c.header);
  }
}

TEST(Copy, CsvRecordsKeepEveryByteAndTellNullFromEmpty) {
  std::vector<std::vector<vorn::Value>> records;
  std::string why;
  ASSERT_TRUE(
      ReadCsv("1,\"a,b\",,\"\"\r\n2,\"two\nlines\",\"say \"\"hi\"\"\",x\n3\n", &records, &why));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (std::vector<vorn::Value>{"1", "a,b", std::nullopt, ""}));
  EXPECT_EQ(records[1], (std::vector<vorn::Value>{"2", "two\nlines", "say \"hi\"", "x"}));
  EXPECT_EQ(records[2], (std::vector<vorn::Value>{"3"}));
  EXPECT_FALSE(ReadCsv("1,ok\n2,\"never\nends\n", &records, &why));
  EXPECT_EQ(why, "line 2: a quoted field never ends");
}

TEST(Copy, JsonRowsBecomeLiterals) {
  std::vector<JsonRow> rows;
  std::string why;
  ASSERT_TRUE(ReadJsonRows(
      "[{\"id\":1,\"name\":\"it's \\u00fc\\ud83d\\ude00\",\"n\":null,\"f\":-2.5e3,\"b\":true,"
      "\"o\":[1,{\"x\":2}]},\n{}]\n",
      &rows, &why))
      << why;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (JsonRow{{"id", "1"},
                              {"name", "'it''s \xc3\xbc\xf0\x9f\x98\x80'"},
                              {"n", "NULL"},
                              {"f", "-2.5e3"},
                              {"b", "1"},
                              {"o", "'[1,{\"x\":2}]'"}}));
  EXPECT_TRUE(rows[1].empty());
  for (const char* bad : {"{}", "[{\"a\":1}", "[{\"a\":x}]", "[{\"a\":1);", "[1]", "[] x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ReadJsonRows(bad, &rows, &why));
  }
  EXPECT_EQ(SqlLiteral(std::nullopt), "NULL");
  EXPECT_EQ(SqlName("a\"b"), "\"a\"\"b\"");
}

}  // namespace
