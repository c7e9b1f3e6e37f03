#include "messages.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>

#include <gtest/gtest.h>

namespace {

bool hasNonASCII(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Whether UTF-8 text holds Chinese: a character of U+3000..U+9FFF (CJK punctuation and
// ideographs) or a full-width form (U+FF00..U+FFEF), as the messages use them.
bool hasChinese(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); i++) {
    const auto b0 = static_cast<unsigned char>(s[i]), b1 = static_cast<unsigned char>(s[i + 1]);
    if ((b0 >= 0xe3 && b0 <= 0xe9) || (b0 == 0xef && (b1 == 0xbc || b1 == 0xbd || b1 == 0xbe)))
      return true;
  }
  return false;
}

// A Chinese form and an English form have the same holes in the same order.
std::vector<std::string> holesOf(std::string_view text) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = text.find('{', at)) != std::string_view::npos; at++) {
    if (text.substr(at, 2) == "{}")
      out.push_back("{}");
    else if (text.substr(at, 3) == "{m}")
      out.push_back("{m}");
  }
  return out;
}

// A string literal of the sources and the statement text before it on the way back to the
// previous ';', '{' or '}' (which tells a log line from a message).
struct literal {
  std::string file;
  std::string text;
  std::string before;
};

// The string literals of a C++ source, comments skipped; escapes other than \" and \\ are
// kept as written (the messages hold none).
std::vector<literal> literalsOf(const std::string& file, const std::string& src) {
  std::vector<literal> out;
  size_t statement = 0;
  for (size_t i = 0; i < src.size(); i++) {
    const char c = src[i];
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      i = src.find("*/", i + 2);
      if (i == std::string::npos) break;
      i++;
    } else if (c == '\'') {
      for (i++; i < src.size() && src[i] != '\''; i++)
        if (src[i] == '\\') i++;
    } else if (c == '"') {
      literal l{file, "", src.substr(statement, i - statement)};
      for (i++; i < src.size() && src[i] != '"'; i++) {
        if (src[i] == '\\' && i + 1 < src.size()) {
          i++;
          if (src[i] != '"' && src[i] != '\\') l.text += '\\';
        }
        l.text += src[i];
      }
      out.push_back(std::move(l));
    } else if (c == ';' || c == '{' || c == '}') {
      statement = i + 1;
    }
  }
  return out;
}

// printf conversions ("%s", "%zu", "%lld", "%04o") as the catalogue's hole.
std::string asTemplate(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '%' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() &&
           std::string_view("0123456789.lzh").find(text[j]) != std::string_view::npos)
      j++;
    if (j < text.size() && std::string_view("sdiuoxXfc").find(text[j]) != std::string_view::npos) {
      out += "{}";
      i = j;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

TEST(messageCatalogue, everyEntryIsWellFormed) {
  std::set<std::string_view> seen;
  for (const auto& m : messageCatalogue()) {
    EXPECT_TRUE(seen.insert(m.chinese).second) << "twice: " << m.chinese;
    EXPECT_TRUE(hasChinese(m.chinese)) << m.chinese;
    EXPECT_FALSE(hasNonASCII(m.english)) << m.english;
    EXPECT_EQ(holesOf(m.chinese), holesOf(m.english)) << m.chinese;
    EXPECT_FALSE(m.english.empty());
  }
}

// Every Chinese text in the sources that can reach a client has its entry: a new message
// without one fails here, not in a request. Log lines (print), stop reasons and the start-up
// files (main, flags, unix_listener: their texts go to standard error and the log) are not
// answers.
TEST(messageCatalogue, coversEveryMessageInTheSources) {
  const std::string dir = HELPER_SOURCE_DIR;
  const std::set<std::string> startUp = {"main.cpp", "flags.cpp", "flags.h", "unix_listener.cpp",
                                         "messages.cpp"};
  std::vector<std::string> templates;
  for (const auto& m : messageCatalogue()) {
    std::string t(m.chinese);
    for (size_t at; (at = t.find("{m}")) != std::string::npos;) t.replace(at, 3, "{}");
    templates.push_back(t);
  }
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  int checked = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!(name.ends_with(".cpp") || name.ends_with(".h")) || startUp.count(name)) continue;
    std::ifstream in(dir + "/" + name);
    std::stringstream src;
    src << in.rdbuf();
    for (const auto& l : literalsOf(name, src.str())) {
      if (!hasChinese(l.text)) continue;
      if (l.before.find("print(") != std::string::npos ||
          l.before.find("stop(") != std::string::npos ||
          l.before.find("cancelAll(") != std::string::npos)
        continue;
      const std::string t = asTemplate(l.text);
      checked++;
      // A piece of a message the code puts together is part of an entry; a whole message
      // (one with its words filled in) matches one.
      const bool covered =
          englishMessage(t) != t ||
          std::any_of(templates.begin(), templates.end(),
                      [&](const std::string& c) { return c.find(t) != std::string::npos; });
      EXPECT_TRUE(covered)
          << l.file << ": \"" << l.text
          << "\" has no English form in the message catalogue (helper/messages.cpp)";
    }
  }
  ::closedir(d);
  EXPECT_GT(checked, 50);  // the scan found the messages at all
}

TEST(englishMessage, fixedTextsTemplatesAndNestedMessages) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"请求体不是合法 JSON", "the request body is not valid JSON"},
      {"缺少或错误的 token", "missing or wrong token"},
      {"必须是绝对路径：rel/a", "must be an absolute path: rel/a"},
      {"必须是绝对路径：", "must be an absolute path: "},
      {"offset 必须是非负整数", "offset must be a non-negative integer"},
      {"只支持 GET/POST", "only GET/POST is supported"},
      {"offset 超出文件大小（12 > 3）", "offset beyond the file's size (12 > 3)"},
      {"不能跨文件系统重命名：/a -> b -> /c", "cannot rename across file systems: /a -> b -> /c"},
      {"请求体解压失败：zstd: 数据不完整",
       "the request body could not be decompressed: zstd: incomplete data"},
      {"请求体解压失败：gzip: stream error",
       "the request body could not be decompressed: gzip: stream error"},
      // A path that holds a message's words is carried over as it is.
      {"目录不存在：/tmp/目录不存在：x", "the directory does not exist: /tmp/目录不存在：x"},
      {"目录不存在：/x 必须是非负整数", "the directory does not exist: /x 必须是非负整数"},
      {"同一 id 的任务已存在，命令为：make -j2",
       "a task with this id exists, with the command: make -j2"},
      // The system's texts and the tool's are English already; unknown texts stay.
      {"open /a: no such file or directory", "open /a: no such file or directory"},
      {"context canceled", "context canceled"},
      {"", ""},
      {"请求体不是合法 JSON!", "请求体不是合法 JSON!"},
  };
  for (auto& c : cases) EXPECT_EQ(englishMessage(c.in), c.want) << c.in;
}

TEST(prefersEnglish, readsQValues) {
  struct {
    const char* header;
    bool want;
  } cases[] = {
      {"", false},
      {"en", true},
      {"EN", true},
      {"en-US", true},
      {"en-gb;q=0.8", true},
      {"en-US,en;q=0.9", true},
      {"zh-CN,zh;q=0.9,en;q=0.8", false},
      {"en;q=0.8, zh;q=0.9", false},
      {"zh;q=0.5, en", true},
      {"fr", false},
      {"fr, en;q=0.5", true},
      {"de, *;q=0.5", false},
      {"*", false},
      {"*, en", false},
      {"en, *", true},
      {"en, zh", true},
      {"zh, en", false},
      {"en;q=0", false},
      {"en;q=0.000", false},
      {"en;q=1.0", true},
      {"en;q=1.5", false},  // malformed: left out
      {"en;q=abc", false},
      {"en;q=0.5;x=1", true},
      {"en ;q=0.5", true},
      {" en ", true},
      {"english", false},
      {"enx-US", false},
      {",,en,,", true},
      {"zh;q=0.3, en-US;q=0.2, en;q=0.4", true},
  };
  for (auto& c : cases) EXPECT_EQ(prefersEnglish(c.header), c.want) << "'" << c.header << "'";
}
