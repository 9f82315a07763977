// vorngate's pages in a real browser: headless Chromium loads them from a
// real lighttpd in front of the real server, runs what scripts they hold,
// and gives back the DOM it built.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "Chromium.h"
#include "WebFixture.h"

namespace {

// The text of each match of cell in dom, with the DOM's text escapes undone.
std::vector<std::string> CellTexts(const std::string& dom, const std::string& cell) {
  std::vector<std::string> out;
  std::regex re("<" + cell + "[^>]*>([^<]*)</" + cell + ">");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), re); it != std::sregex_iterator();
       ++it) {
    std::string t = (*it)[1];
    for (auto [from, to] : {std::pair<std::string, std::string>{"&lt;", "<"},
                            {"&gt;", ">"},
                            {"&nbsp;", "\xc2\xa0"},
                            {"&amp;", "&"}}) {
      for (size_t at = 0; (at = t.find(from, at)) != std::string::npos; at += to.size()) {
        t.replace(at, from.size(), to);
      }
    }
    out.push_back(t);
  }
  return out;
}

class Browser : public WebFixture {
 protected:
  void SetUp() override {
    if (ChromiumPath().empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh)";
    WebFixture::SetUp();
  }
  std::string Dom(const std::string& url) {
    std::string dom;
    EXPECT_TRUE(ChromiumDumpDom(url, dir.File("profile-" + std::to_string(runs_++)), &dom, 2000));
    return dom;
  }
  int runs_ = 0;
};

TEST_F(Browser, TablePageRendersTheCellsSqliteHolds) {
  std::string dom =
      Dom(Url("user=alice&pass=secret&mode=t&query=SELECT%20id,%20name,%20note%20FROM%20t%20"
              "WHERE%20id%20%3C%207%20ORDER%20BY%20id"));
  EXPECT_EQ(CellTexts(dom, "th"), (std::vector<std::string>{"id", "name", "note"})) << dom;
  const std::vector<std::string> cells = {
      "1",          "café",
      "plain",      "2",
      "NULL",       "n/a",
      "3",          "<img src=x onerror=\"document.title='PWNED'\">",
      "a,b",        "4",
      "say \"hi\"", "two\nlines",
      "5",          "tab\tx",
      " lead",      "6",
      "0.5",        "x\xe2\x90\x8dy",  // CR shows as U+240D
  };
  EXPECT_EQ(CellTexts(dom, "td"), cells) << dom;
  EXPECT_NE(dom.find("<td class=\"null\">NULL</td>"), std::string::npos);
  EXPECT_NE(dom.find("<title>vorngate: query result</title>"), std::string::npos);

  // A picture of it, for a person to look at: a real page of some size.
  const std::string png = dir.File("table.png");
  ASSERT_TRUE(ChromiumScreenshot(Url("user=alice&pass=secret&mode=t&query=SELECT%20*%20FROM%20t"),
                                 dir.File("profile-shot"), png));
  struct stat st;
  ASSERT_EQ(stat(png.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 5000);
  if (const char* keep = getenv("VORN_KEEP_SCREENSHOT")) {
    std::ifstream in(png, std::ios::binary);
    std::ofstream(keep, std::ios::binary) << in.rdbuf();
  }
}

// Mode c is left out: text/csv is no page to Chromium, which saves it as a
// download and shows nothing (so nothing in it can run either).
TEST_F(Browser, NoModeRunsStoredOrReflectedScript) {
  // A stored value that sets the title if it runs; a script in the query
  // that does the same, shown back as a value and a column name; and one
  // that the engine quotes back in its error message (no such table).
  const std::string scenes[] = {
      "user=alice&pass=secret&query=SELECT%20name%20FROM%20t%20WHERE%20id%20%3D%203",
      "user=alice&pass=secret&query=SELECT%20'%3Cscript%3Edocument.title%3D%22PWNED%22%3C%2F"
      "script%3E'",
      "user=alice&pass=secret&query=SELECT%20*%20FROM%20%22%3Cscript%3Edocument.title%3D'PWNED'"
      "%3C%2Fscript%3E%22",
  };
  for (const char* mode : {"t", "h", "j", "m"}) {
    for (const std::string& scene : scenes) {
      // The mode goes between pass and query, where the fields' order wants it.
      std::string qs = scene;
      qs.insert(qs.find("&query="), std::string("&mode=") + mode);
      SCOPED_TRACE(qs);
      std::string dom = Dom(Url(qs));
      EXPECT_NE(dom.find("PWNED"), std::string::npos) << "the payload is not on the page: " << dom;
      EXPECT_EQ(dom.find("<title>PWNED"), std::string::npos) << dom;
      EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
      EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
    }
  }
}

// A page of the same origin loads the form page in a frame, fills it in and
// presses its button as a person would; once the result page has loaded it
// copies what the frame shows into its own DOM.
const char kFormHarness[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>harness</title></head><body>
<iframe id="f" src="vorngate.cgi"></iframe>
<pre id="out">waiting</pre>
<script>
let step = 0;
const frame = document.getElementById('f');
frame.onload = () => {
  const d = frame.contentDocument;
  if (step++ === 0) {
    d.querySelector('input[name=user]').value = 'alice';
    d.querySelector('input[name=pass]').value = 'secret';
    d.querySelector('textarea[name=query]').value =
        "SELECT id, name FROM t WHERE note = 'plain' OR id = 4 ORDER BY id";
    d.querySelector('select[name=mode]').value = 't';
    d.querySelector('button[type=submit]').click();
    return;
  }
  const cells = [...d.querySelectorAll('td')].map(td => td.textContent);
  document.getElementById('out').textContent =
      'RESULT ' + JSON.stringify({query: d.querySelector('pre.query').textContent, cells});
};
</script></body></html>
)";

TEST_F(Browser, FormPagePostsAndShowsTheResult) {
  std::ofstream(dir.File("htdocs/harness.html")) << kFormHarness;
  std::string dom = Dom("http://127.0.0.1:" + std::to_string(web_.port()) + "/harness.html");
  EXPECT_NE(dom.find("RESULT {\"query\":\"SELECT id, name FROM t WHERE note = 'plain' OR id = 4 "
                     "ORDER BY id\",\"cells\":[\"1\",\"café\",\"4\",\"say \\\"hi\\\"\"]}"),
            std::string::npos)
      << dom;
}

}  // namespace
