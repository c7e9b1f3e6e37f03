// Compressed transfers and conditional writes through the running binary: reads compressed
// for a client that asks, large JSON answers compressed, compressed request bodies, and
// writes that happen only while the target is what the client last saw.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "compress.h"
#include "digest.h"
#include "json.h"
#include "testing.h"

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Source-like text with some incompressible bytes in the middle.
std::string sampleContent() {
  std::string s;
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; i++) s += "  int value" + std::to_string(i) + " = compute(" + std::to_string(rng() % 1000) + ");\n";
  // Each char takes the low byte of a random number, so this middle part barely compresses, while
  // the text around it compresses well.
  for (int i = 0; i < 100000; i++) s += static_cast<char>(rng());
  for (int i = 0; i < 5000; i++) s += "// trailing comment " + std::to_string(i) + "\n";
  return s;
}

std::string sha256Of(std::string_view s) {
  sha256Digest d;
  d.update(s);
  return d.hex();
}

bool haveTool(const std::string& name) {
  // std::system returns 0 only when the shell's `command -v` finds the name on PATH.
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `command` with `input` in a file given as its last argument; its standard output.
std::string filter(const std::string& command, const std::string& input) {
  // The scratch directory lives until the function returns, so the input file still exists while
  // the command reads it.
  tempDir scratch;
  const std::string in = scratch.write("in", input);
  std::string out;
  FILE* p = ::popen((command + " " + in).c_str(), "r");
  // Marker strings stand in for output on failure; they never equal real content, so the caller's
  // comparison fails and shows the marker.
  if (!p) return "popen failed";
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A nonzero exit status discards whatever was read, so a partial output is never taken for a
  // result.
  if (::pclose(p) != 0) return "command failed: " + command;
  return out;
}

std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".pliv-tmp-", 0) == 0) out.push_back(e.path());
  return out;
}

class fsTransferE2E : public ::testing::Test {
 protected:
  // Every test gets a fresh helper process and temporary directory; if the helper does not start,
  // its standard error is printed with the failure.
  void SetUp() override { ASSERT_TRUE(helper.started()) << helper.stderrText(); }

  httpResponse call(const std::string& method, const std::string& target, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    // A new client per call gives each caller its own connection, which lets the threads in the
    // concurrent-save test call at the same time.
    httpClient c(helper.port());
    for (auto& h : helper.authHeader()) headers.push_back(h);
    return c.request(method, target, body, headers);
  }
  // "code: message" of an error answer.
  static std::string failure(const httpResponse& r) {
    // Throws if the body is not JSON or has no error object, which fails the calling test.
    auto v = bj::parse(r.body);
    return std::string(v.at("error").at("code").as_string()) + ": " +
           std::string(v.at("error").at("message").as_string());
  }

  helperProcess helper;
  tempDir dir;
};

// ---------------------------------------------------------------------------------------------
// compressed reads

TEST_F(fsTransferE2E, compressedReadsDecodeToTheExactRange) {
  const std::string content = sampleContent();
  const std::string path = dir.write("src.txt", content);
  // An offset of 0 and a length of 0 mean the whole file, as the expected substring below shows.
  // "gzip, deflate, br, zstd" gets zstd, and "x-gzip;q=1, zstd;q=0" gets gzip, because q=0 rules
  // out zstd and x-gzip counts as gzip.
  struct {
    const char* accept;
    const char* encoding;
    int64_t offset, length;
  } cases[] = {
      {"zstd", "zstd", 0, 0},
      {"gzip, deflate, br, zstd", "zstd", 1000, 300000},
      {"gzip", "gzip", 0, 0},
      {"x-gzip;q=1, zstd;q=0", "gzip", 123456, 7},
      {"zstd", "zstd", static_cast<int64_t>(content.size()), 0},  // an empty range
  };
  for (auto& c : cases) {
    const std::string target = "/v1/fs/read?path=" + path + "&offset=" + std::to_string(c.offset) +
                               "&length=" + std::to_string(c.length);
    auto r = call("GET", target, "", {{"Accept-Encoding", c.accept}});
    ASSERT_EQ(r.status, 200) << c.accept;
    EXPECT_EQ(r.header("content-encoding"), c.encoding);
    // A compressed read is always chunked with no Content-Length, and x-pliv-file-size reports the
    // whole file's size, not the size of the range.
    EXPECT_EQ(r.header("transfer-encoding"), "chunked");
    EXPECT_EQ(r.header("content-length"), "");
    EXPECT_EQ(r.header("x-pliv-file-size"), std::to_string(content.size()));
    // With length 0, npos takes everything from the offset on; for an offset equal to the file
    // size that is the empty string.
    const std::string want = content.substr(c.offset, c.length ? c.length : std::string::npos);
    auto dec = streamDecoder::make(*parseContentEncoding(c.encoding));
    std::string got;
    // write feeds the compressed body and hands each decoded piece to the callback; an empty
    // status means success, and finish then checks that the stream ended completely.
    EXPECT_FALSE(dec->write(r.body, [&](std::string_view p) -> status {
      got += p;
      return {};
    }));
    EXPECT_FALSE(dec->finish());
    // EXPECT_TRUE on == keeps a mismatch from printing hundreds of kilobytes; the message gives
    // both sizes instead.
    EXPECT_TRUE(got == want) << c.accept << " " << c.offset << " " << got.size() << " " << want.size();
    // And with the real tools.
    const std::string tool = std::string(c.encoding) == "zstd" ? "zstd" : "gzip";
    // The installed tool, when present, confirms the output is in the standard format and not only
    // one the project's own decoder accepts.
    if (haveTool(tool)) {
      EXPECT_TRUE(filter(tool + " -dc", r.body) == want) << tool << " " << c.offset;
    }
  }
}

TEST_F(fsTransferE2E, readWithoutAcceptEncodingIsUnchanged) {
  const std::string path = dir.write("f", "0123456789");
  for (const char* accept : {"", "identity", "br, deflate"}) {
    std::vector<std::pair<std::string, std::string>> headers;
    // The empty case sends no Accept-Encoding header at all, which differs from sending an empty
    // value.
    if (*accept) headers.push_back({"Accept-Encoding", accept});
    auto r = call("GET", "/v1/fs/read?path=" + path + "&offset=2&length=5", "", headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "23456");
    // The whole header map is compared, so a plain read may carry no Content-Encoding, Vary or
    // Transfer-Encoding.
    EXPECT_EQ(r.headers, (std::map<std::string, std::string>{
                             {"content-length", "5"},
                             {"content-type", "application/octet-stream"},
                             {"x-pliv-file-size", "10"}}))
        << accept;
  }
}

TEST_F(fsTransferE2E, curlCompressedReadsTheWholeFile) {
  if (!haveTool("curl")) GTEST_SKIP() << "curl not installed";
  const std::string content = sampleContent();
  const std::string path = dir.write("src.txt", content);
  const std::string out = dir.path("out");
  const std::string headers = dir.path("headers");
  // --compressed makes curl advertise the encodings it supports and decode the answer itself; no
  // offset or length is given, so the whole file comes back.
  const std::string command = "curl -s --compressed -o " + out + " -D " + headers +
                              " -H 'Authorization: Bearer " + helperProcess::token +
                              "' 'http://127.0.0.1:" + std::to_string(helper.port()) +
                              "/v1/fs/read?path=" + path + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(readFile(out) == content);
  const std::string head = readFile(headers);
  // Only the presence of the header is checked, because the encoding depends on what this curl
  // offers.
  EXPECT_TRUE(head.find("Content-Encoding: ") != std::string::npos) << head;
}

TEST_F(fsTransferE2E, headOfACompressedReadHasNoBody) {
  const std::string path = dir.write("f", sampleContent());
  httpClient c(helper.port());
  auto headers = helper.authHeader();
  headers.push_back({"Accept-Encoding", "zstd"});
  // The request is written by hand with headers[0], which holds the value of the helper's
  // Authorization header.
  c.sendRaw("HEAD /v1/fs/read?path=" + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: " +
            headers[0].second + "\r\nAccept-Encoding: zstd\r\n\r\n");
  auto r = c.readResponse(true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-encoding"), "zstd");
  // The connection is still in step: a following request gets its own answer.
  auto next = c.request("POST", "/v1/heartbeat", "", helper.authHeader());
  EXPECT_EQ(next.body, "{\"ok\":true}\n");
}

// ---------------------------------------------------------------------------------------------
// compressed JSON answers

TEST_F(fsTransferE2E, largeJSONAnswersAreCompressedWhenAllowed) {
  for (int i = 0; i < 1500; i++) dir.write("entry-with-a-longish-name-" + std::to_string(i), "");
  const std::string body = "{\"path\":\"" + dir.path() + "\"}";
  auto plain = call("POST", "/v1/fs/list", body);
  ASSERT_EQ(plain.status, 200);
  // 1500 long names push the plain listing past 64 KiB; the small heartbeat answer below stays
  // under that size and is not compressed.
  ASSERT_GT(plain.body.size(), 64u * 1024);
  EXPECT_EQ(plain.header("content-encoding"), "");
  for (const char* accept : {"gzip", "zstd, gzip"}) {
    auto packed = call("POST", "/v1/fs/list", body, {{"Accept-Encoding", accept}});
    ASSERT_EQ(packed.status, 200);
    const std::string encoding = packed.header("content-encoding");
    EXPECT_EQ(encoding, std::string(accept) == "gzip" ? "gzip" : "zstd");
    EXPECT_EQ(packed.header("content-type"), "application/json; charset=utf-8");
    // Repeated names compress to well under a quarter of the plain size.
    EXPECT_LT(packed.body.size(), plain.body.size() / 4);
    // The gzip tool is taken to be present, while zstd is checked first.
    if (encoding == "gzip" || haveTool("zstd")) {
      EXPECT_EQ(filter(encoding == "zstd" ? "zstd -dc" : "gzip -dc", packed.body), plain.body);
    }
  }
  // A small answer stays as it is, whatever the client accepts.
  auto small = call("POST", "/v1/heartbeat", "", {{"Accept-Encoding", "zstd, gzip"}});
  EXPECT_EQ(small.body, "{\"ok\":true}\n");
  EXPECT_EQ(small.header("content-encoding"), "");
}

// ---------------------------------------------------------------------------------------------
// streamed JSON answers

// The body of a raw chunked answer, checked chunk by chunk up to the final empty chunk and
// nothing after it; nullopt when it is not framed so.
std::optional<std::string> dechunk(std::string_view raw) {
  std::string body;
  for (;;) {
    const size_t eol = raw.find("\r\n");
    // A missing line end or an empty size line is not valid framing.
    if (eol == std::string_view::npos || eol == 0) return std::nullopt;
    size_t size = 0;
    for (char c : raw.substr(0, eol)) {
      // Only digits and lowercase hex letters are accepted, with no chunk extensions: "1a" gives
      // 1*16 + 10 = 26 bytes.
      const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : c >= 'a' && c <= 'f'                      ? c - 'a' + 10
                                                                    : -1;
      if (digit < 0) return std::nullopt;
      size = size * 16 + size_t(digit);
    }
    raw.remove_prefix(eol + 2);
    if (size == 0) {
      // After the final zero chunk there must be exactly one CRLF, with no trailers and no bytes
      // after it.
      if (raw != "\r\n") return std::nullopt;
      return body;
    }
    // Each chunk's data must be followed by CRLF; "3\r\nabc\r\n0\r\n\r\n" yields "abc".
    if (raw.size() < size + 2 || raw.substr(size, 2) != "\r\n") return std::nullopt;
    body += raw.substr(0, size);
    raw.remove_prefix(size + 2);
  }
}

// Fills `dir` with `count` entries whose listing passes 64 KiB many times over, names that
// need every kind of escape among them, and returns the listing's expected text: members in
// their documented order, entries sorted bytewise, one newline at the end.
std::string fillLargeDirectory(const tempDir& dir, int count) {
  // These names need escapes of many kinds: quotes, a backslash, markup characters, tabs and
  // newlines, control bytes, bytes that are not valid UTF-8, multibyte UTF-8 sequences and a
  // 255-byte name.
  std::vector<std::string> names = {
      "quote\"back\\slash",           "<tag>&amp",          "line\nbreak\ttab",
      std::string("ctl\x01\x1f", 5),  "bad\xff\xfeX",       "caf\xc3\xa9",
      "sep\xe2\x80\xa8X\xe2\x80\xa9", std::string(255, 'L')};
  for (int i = 0; i < count; i++)
    names.push_back("entry-" + std::to_string(i * 7919 % count) + "-of-many");
  // Sizes cycle from 0 to 4 bytes so the size field varies between entries.
  for (size_t i = 0; i < names.size(); i++) dir.write(names[i], std::string(i % 5, 'x'));
  dir.write("subdirectory/inside", "");
  // The subdirectory joins the names only after its file is written; the listing shows it as one
  // entry and does not descend into it.
  names.push_back("subdirectory");
  // std::string compares chars as unsigned bytes, so this sort matches a bytewise order even for
  // the high bytes in the names.
  std::sort(names.begin(), names.end());
  jsonWriter w;
  w.beginObject().key("entries").beginArray();
  for (const auto& name : names) {
    struct stat st {};
    ::lstat(dir.path(name).c_str(), &st);
    w.beginObject();
    w.key("name").value(name).key("path").value(dir.path(name));
    w.key("directory").value(S_ISDIR(st.st_mode)).key("size").value(int64_t(st.st_size));
    // Milliseconds, truncated: 12 s and 999999999 ns give 12999.
    w.key("modifiedAt").value(int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
    w.endObject();
  }
  // The comparison is byte for byte, so this member order and the order within each entry must
  // match the server's output exactly.
  w.endArray().key("kind").value("directory").key("path").value(dir.path()).endObject();
  return w.str() + "\n";
}

TEST_F(fsTransferE2E, largeListingsAreStreamedWithTheSameBytes) {
  const std::string want = fillLargeDirectory(dir, 5000);
  // At least eight times 64 KiB, so the answer cannot fit in a single piece.
  ASSERT_GT(want.size(), 8u * 64 * 1024);
  const std::string body = "{\"path\":\"" + dir.path() + "\"}";
  const std::string request = "POST /v1/fs/list HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                              std::string(helperProcess::token) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  {
    httpClient c(helper.port());
    // Connection: close lets readUntilClosed collect the whole answer, framing included, once the
    // server closes the connection.
    c.sendRaw(request + "Connection: close\r\n\r\n" + body);
    const std::string raw = c.readUntilClosed(10s);
    const size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw.substr(0, 200);
    // The head keeps the CRLF of its last header line, so every find below that ends in "\r\n" can
    // match that line too.
    const std::string head = raw.substr(0, end + 2);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos)
        << head;
    auto got = dechunk(std::string_view(raw).substr(end + 4));
    ASSERT_TRUE(got) << "not framed as whole chunks ending in the final one";
    EXPECT_TRUE(*got == want) << "the streamed listing differs from the expected bytes";
  }
  // HEAD: the headers of the stream and no body; the connection stays in step.
  httpClient c(helper.port());
  // substr(4) drops "POST"; the request string has no blank line yet, so the added CRLF ends the
  // headers, and the body is still sent because Content-Length announces it.
  c.sendRaw("HEAD" + request.substr(4) + "\r\n" + body);
  auto head = c.readResponse(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("transfer-encoding"), "chunked");
  // The heartbeat only gets its own answer if the server consumed the HEAD's body and sent no body
  // back.
  auto next = c.request("POST", "/v1/heartbeat", "", helper.authHeader());
  EXPECT_EQ(next.body, "{\"ok\":true}\n");
  // A small listing keeps its Content-Length.
  tempDir small;
  small.write("one", "1");
  auto r = call("POST", "/v1/fs/list", "{\"path\":\"" + small.path() + "\"}");
  // Under the streaming size the listing is sent whole, with Content-Length and no chunking.
  EXPECT_EQ(r.header("transfer-encoding"), "");
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
}

TEST_F(fsTransferE2E, largeListingsAreStreamedThroughTheCompressor) {
  const std::string want = fillLargeDirectory(dir, 5000);
  const std::string body = "{\"path\":\"" + dir.path() + "\"}";
  for (auto e : {contentEncoding::zstd, contentEncoding::gzip}) {
    const std::string name(encodingName(e));
    auto r = call("POST", "/v1/fs/list", body, {{"Accept-Encoding", name}});
    ASSERT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.header("content-encoding"), name);
    EXPECT_EQ(r.header("transfer-encoding"), "chunked") << name;
    // Vary tells caches that the answer depends on Accept-Encoding.
    EXPECT_EQ(r.header("vary"), "Accept-Encoding") << name;
    EXPECT_LT(r.body.size(), want.size() / 4) << name;
    std::string plain;
    auto decoder = streamDecoder::make(e);
    status failed = decoder->write(r.body, [&](std::string_view piece) -> status {
      plain += piece;
      return {};
    });
    // finish runs only when write succeeded, so failed holds the first error of the two.
    if (!failed) failed = decoder->finish();
    ASSERT_FALSE(failed) << name << ": " << failed->text;
    EXPECT_TRUE(plain == want) << name << ": the decompressed listing differs";
  }
}

// ---------------------------------------------------------------------------------------------
// compressed writes

TEST_F(fsTransferE2E, compressedBodiesAreDecompressedWhileWriting) {
  const std::string content = sampleContent();
  for (auto e : {contentEncoding::zstd, contentEncoding::gzip}) {
    const std::string path = dir.path(std::string("out-") + std::string(encodingName(e)));
    // compressWhole compresses the pieces it is given as one complete stream; an empty result
    // means the compression failed.
    auto packed = compressWhole(e, {content});
    ASSERT_TRUE(packed);
    auto r = call("PUT", "/v1/fs/write?path=" + path, *packed,
                  {{"Content-Encoding", std::string(encodingName(e))}});
    EXPECT_EQ(r.status, 200) << r.body;
    // Size is that of the decompressed content, and with no condition given the answer carries no
    // sha256.
    EXPECT_EQ(r.body, "{\"path\":\"" + path + "\",\"size\":" + std::to_string(content.size()) + "}\n");
    EXPECT_TRUE(readFile(path) == content) << encodingName(e);
  }
  // identity is the plain body.
  auto r = call("PUT", "/v1/fs/write?path=" + dir.path("plain"), "abc", {{"Content-Encoding", "identity"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(readFile(dir.path("plain")), "abc");
}

// Content whose size is a multiple of the compressors' blocks ends a stream exactly at a block
// boundary; it saves like any other size, from the library's streams and from the zstd tool.
TEST_F(fsTransferE2E, compressedWritesOfEverySizeAroundABlockBoundaryAreSaved) {
  constexpr size_t KiB = 1024;
  const std::string source = sampleContent();
  // Sizes just under, at and over 128 KiB, plus the empty and one-byte cases and 1 MiB, which
  // needs more than one copy of the sample.
  for (size_t size : {size_t(0), size_t(1), 128 * KiB - 1, 128 * KiB, 128 * KiB + 1, 1024 * KiB}) {
    std::string content;
    while (content.size() < size) content += source;
    // Repeating the sample and then cutting it gives content of exactly the wanted size.
    content.resize(size);
    std::vector<std::pair<std::string, std::string>> bodies;  // (encoding, body)
    for (auto e : {contentEncoding::zstd, contentEncoding::gzip}) {
      auto packed = compressWhole(e, {content});
      ASSERT_TRUE(packed);
      bodies.emplace_back(encodingName(e), *packed);
    }
    // -q keeps the tool quiet and -c writes the compressed stream to standard output.
    if (haveTool("zstd")) bodies.emplace_back("zstd", filter("zstd -q -c", content));
    for (auto& [encoding, body] : bodies) {
      // Every encoding writes the same path for a given size, and each write is read back before
      // the next one replaces it.
      const std::string path = dir.path("out-" + std::to_string(size));
      auto r = call("POST", "/v1/fs/write?path=" + path, body, {{"Content-Encoding", encoding}});
      EXPECT_EQ(r.status, 200) << encoding << " " << size << ": " << r.body;
      EXPECT_EQ(r.body, "{\"path\":\"" + path + "\",\"size\":" + std::to_string(size) + "}\n");
      EXPECT_TRUE(readFile(path) == content) << encoding << " " << size;
    }
  }
}

TEST_F(fsTransferE2E, aCorruptOrUnknownEncodingLeavesTheOldContent) {
  const std::string path = dir.write("target", "old content");
  auto packed = compressWhole(contentEncoding::zstd, {sampleContent()});
  auto gz = compressWhole(contentEncoding::gzip, {sampleContent()});
  ASSERT_TRUE(packed && gz);
  std::string flipped = *packed;
  // XOR with 0x5a changes bits of one byte in the middle of the frame, so the data no longer
  // decodes.
  flipped[flipped.size() / 2] ^= 0x5a;
  struct {
    std::string encoding, body, want;
  } cases[] = {
      {"zstd", flipped, "bad_request: 请求体解压失败："},
      {"zstd", packed->substr(0, packed->size() - 10), "bad_request: 请求体解压失败：zstd: 数据不完整"},
      {"zstd", "", "bad_request: 请求体解压失败：zstd: 数据不完整"},
      {"gzip", gz->substr(0, gz->size() / 2), "bad_request: 请求体解压失败：gzip: 数据不完整"},
      {"gzip", "not gzip at all", "bad_request: 请求体解压失败：gzip: "},
      {"br", "whatever", "bad_request: 不支持的 Content-Encoding：br"},
  };
  for (auto& c : cases) {
    auto r = call("PUT", "/v1/fs/write?path=" + path, c.body, {{"Content-Encoding", c.encoding}});
    EXPECT_EQ(r.status, 400) << c.encoding;
    // Only the start of the message is fixed; whatever follows the prefix comes from the decoder
    // and may vary.
    EXPECT_EQ(failure(r).substr(0, c.want.size()), c.want);
    EXPECT_EQ(readFile(path), "old content");
    // Failing after part of the body was written still removes the temporary file.
    EXPECT_TRUE(tempFiles(dir.path()).empty());
  }
}

// ---------------------------------------------------------------------------------------------
// conditional writes

TEST_F(fsTransferE2E, ifMatchCases) {
  const std::string old = "old content";
  const std::string oldHash = sha256Of(old);
  std::string upper = oldHash;
  // Case "b" shows that an uppercase copy of the hash is accepted too.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  struct {
    std::string name, ifMatch, want;  // want: "200" or "<status> <code>: <message>"
    bool existsBefore;
  } cases[] = {
      {"a", oldHash, "200", true},
      {"b", upper, "200", true},
      {"c", sha256Of("something else"), "412 precondition_failed: 文件内容已变：", true},
      {"d", "absent", "412 precondition_failed: 文件已存在：", true},
      {"e", "absent", "200", false},
      {"f", oldHash, "412 precondition_failed: 文件不存在：", false},
      {"g", "12345", "400 bad_request: ifMatch 必须是 64 位十六进制 SHA-256 或 absent", true},
      {"h", "", "400 bad_request: ifMatch 必须是 64 位十六进制 SHA-256 或 absent", true},
  };
  for (auto& c : cases) {
    const std::string path = dir.path(c.name);
    // Each case has its own file, named after its letter, so no case sees another's write.
    if (c.existsBefore) dir.write(c.name, old);
    auto r = call("PUT", "/v1/fs/write?path=" + path + "&ifMatch=" + c.ifMatch, "new");
    if (c.want == "200") {
      EXPECT_EQ(r.status, 200) << c.name << " " << r.body;
      // A conditional write answers with the SHA-256 of the content it saved.
      EXPECT_EQ(r.body, "{\"path\":\"" + path + "\",\"sha256\":\"" + sha256Of("new") + "\",\"size\":3}\n");
      EXPECT_EQ(readFile(path), "new");
    } else {
      const std::string got = std::to_string(r.status) + " " + failure(r);
      std::string want = c.want;
      const std::string colon = "：";  // the messages that end in it name the path
      if (want.size() > colon.size() && want.compare(want.size() - colon.size(), colon.size(), colon) == 0)
        want += path;
      EXPECT_EQ(got, want) << c.name;
      // On failure the file exists exactly when it did before, and any earlier content stays.
      EXPECT_EQ(fs::exists(path), c.existsBefore);
      if (c.existsBefore) {
        EXPECT_EQ(readFile(path), old);
      }
    }
    EXPECT_TRUE(tempFiles(dir.path()).empty()) << c.name;
  }
}

// HTTP's own preconditions say what the parameter says: If-Match with the SHA-256 as a quoted
// strong tag, If-None-Match: * as "absent"; the parameter wins when both are given. An answer
// that carries sha256 carries it as the ETag too.
TEST_F(fsTransferE2E, conditionalHeadersActLikeTheParameter) {
  const std::string old = "old content";
  const std::string tag = "\"" + sha256Of(old) + "\"";
  const std::string badTag = "400 bad_request: If-Match 必须是带引号的 64 位十六进制 SHA-256";
  struct {
    std::string name, query;
    std::vector<std::pair<std::string, std::string>> headers;
    bool existsBefore;
    std::string want;  // "200 sha" (conditional), "200" (plain), or "<status> <code>: <message>"
  } cases[] = {
      {"a", "", {{"If-Match", tag}}, true, "200 sha"},
      {"b", "", {{"If-Match", " " + tag + " "}}, true, "200 sha"},
      {"c",
       "",
       {{"If-Match", "\"" + sha256Of("other") + "\""}},
       true,
       "412 precondition_failed: 文件内容已变："},
      {"d", "", {{"If-Match", tag}}, false, "412 precondition_failed: 文件不存在："},
      {"e", "", {{"If-None-Match", "*"}}, true, "412 precondition_failed: 文件已存在："},
      {"f", "", {{"If-None-Match", "*"}}, false, "200 sha"},
      {"g", "", {{"If-Match", sha256Of(old)}}, true, badTag},
      {"h", "", {{"If-Match", "W/" + tag}}, true, badTag},
      {"i", "", {{"If-Match", "*"}}, true, badTag},
      {"j", "", {{"If-Match", tag + ", " + tag}}, true, badTag},
      {"k", "", {{"If-None-Match", tag}}, true, "400 bad_request: If-None-Match 只能是 *"},
      {"l",
       "",
       {{"If-Match", tag}, {"If-None-Match", "*"}},
       true,
       "400 bad_request: If-Match 与 If-None-Match 不能同时使用"},
      // The parameter wins.
      {"m", "&ifMatch=absent", {{"If-Match", tag}}, true, "412 precondition_failed: 文件已存在："},
      {"n", "&ifMatch=" + sha256Of(old), {{"If-None-Match", "*"}}, true, "200 sha"},
      {"o", "&ifMatch=" + sha256Of(old), {{"If-Match", "nonsense"}}, true, "200 sha"},
      // Without a condition the answer is as before: no sha256, no ETag.
      {"p", "", {}, true, "200"},
      {"q", "", {{"If-Match", ""}}, false, "200"},
  };
  for (auto& c : cases) {
    const std::string path = dir.path(c.name);
    if (c.existsBefore) dir.write(c.name, old);
    auto r = call("PUT", "/v1/fs/write?path=" + path + c.query, "new", c.headers);
    if (c.want == "200 sha" || c.want == "200") {
      const bool sha = c.want == "200 sha";
      EXPECT_EQ(r.status, 200) << c.name << " " << r.body;
      EXPECT_EQ(r.body, "{\"path\":\"" + path + "\"," +
                            (sha ? "\"sha256\":\"" + sha256Of("new") + "\"," : "") +
                            "\"size\":3}\n")
          << c.name;
      // Only an answer carrying sha256 carries an ETag, and it is that hash in quotes.
      EXPECT_EQ(r.header("ETag"), sha ? "\"" + sha256Of("new") + "\"" : "") << c.name;
      EXPECT_EQ(readFile(path), "new") << c.name;
    } else {
      std::string want = c.want;
      if (want.ends_with("：")) want += path;
      EXPECT_EQ(std::to_string(r.status) + " " + failure(r), want) << c.name;
      EXPECT_EQ(r.header("ETag"), "") << c.name;
      EXPECT_EQ(fs::exists(path), c.existsBefore) << c.name;
      if (c.existsBefore) {
        EXPECT_EQ(readFile(path), old) << c.name;
      }
    }
    EXPECT_TRUE(tempFiles(dir.path()).empty()) << c.name;
  }

  // The ETag a write gives is the If-Match of the next one.
  const std::string path = dir.path("chain");
  // If-None-Match: * creates the file; the second write uses its ETag and succeeds, and the third,
  // with the same now stale tag, gets 412.
  auto first = call("PUT", "/v1/fs/write?path=" + path, "v1", {{"If-None-Match", "*"}});
  ASSERT_EQ(first.status, 200) << first.body;
  auto second =
      call("PUT", "/v1/fs/write?path=" + path, "v2", {{"If-Match", first.header("ETag")}});
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(
      call("PUT", "/v1/fs/write?path=" + path, "v3", {{"If-Match", first.header("ETag")}}).status,
      412);
  EXPECT_EQ(readFile(path), "v2");

  // A hash of one file carries its tag; of several, none.
  auto one = call("POST", "/v1/fs/hash", "{\"paths\":[\"" + path + "\"]}", {});
  // One path gives the ETag of its hash; a list of two, even of the same path, gives none, and so
  // does a missing file.
  EXPECT_EQ(one.header("ETag"), "\"" + sha256Of("v2") + "\"");
  auto two = call("POST", "/v1/fs/hash", "{\"paths\":[\"" + path + "\",\"" + path + "\"]}", {});
  EXPECT_EQ(two.status, 200);
  EXPECT_EQ(two.header("ETag"), "");
  auto missing = call("POST", "/v1/fs/hash", "{\"paths\":[\"" + dir.path("none") + "\"]}", {});
  EXPECT_EQ(missing.header("ETag"), "");
}

TEST_F(fsTransferE2E, ofTwoSavesWithTheSameIfMatchExactlyOneWins) {
  const std::string path = dir.write("shared", "base");
  const std::string base = sha256Of("base");
  constexpr int editors = 6;
  // Every save makes a new version: no two saves carry the same content.
  auto content = [](int round, int editor) {
    return "round " + std::to_string(round) + " editor " + std::to_string(editor) + std::string(200000, 'x');
  };
  for (int round = 0; round < 5; round++) {
    // Each round after the first starts from the hash of whatever the previous round saved.
    const std::string from = round == 0 ? base : sha256Of(readFile(path));
    std::vector<std::thread> threads;
    // The answers are sized before the threads start, so each thread writes only its own slot and
    // nothing reallocates under them.
    std::vector<httpResponse> answers(editors);
    for (int i = 0; i < editors; i++)
      threads.emplace_back([&, i] {
        answers[i] = call("PUT", "/v1/fs/write?path=" + path + "&ifMatch=" + from,
                          content(round, i));
      });
    for (auto& t : threads) t.join();
    int won = -1;
    for (int i = 0; i < editors; i++) {
      if (answers[i].status == 200) {
        EXPECT_EQ(won, -1) << "two saves from one version both landed";
        won = i;
      } else {
        EXPECT_EQ(answers[i].status, 412) << answers[i].body;
      }
    }
    // At least one save must win, and the file must hold exactly the winner's content.
    ASSERT_NE(won, -1);
    EXPECT_TRUE(readFile(path) == content(round, won));
    EXPECT_TRUE(tempFiles(dir.path()).empty());
  }
}

TEST_F(fsTransferE2E, ifMatchWithACompressedBodyChecksTheDecompressedContent) {
  const std::string path = dir.write("f", "v1");
  auto packed = compressWhole(contentEncoding::gzip, {"v2"});
  // ifMatch is checked against the file on disk, while the hash in the answer is that of the
  // decompressed new content, not of the gzip body.
  auto r = call("PUT", "/v1/fs/write?path=" + path + "&ifMatch=" + sha256Of("v1"), *packed,
                {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(r.body, "{\"path\":\"" + path + "\",\"sha256\":\"" + sha256Of("v2") + "\",\"size\":2}\n");
  EXPECT_EQ(readFile(path), "v2");
}

}  // namespace
